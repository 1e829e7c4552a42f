#include <gtest/gtest.h>

#include "AccountFixtures.hpp"
#include "account/PairingKey.hpp"

using namespace brivel;
using namespace brivel::testing;

namespace {

// Computed with the openssl command line:
//   openssl pkeyutl -derive -inkey mac.pem -peerkey viewer-public.pem       (X25519)
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<shared>
//       -kdfopt salt:brivel-pair-key -kdfopt 'info:MAC-1111|IPHONE-2222' HKDF
// with the private keys 01 02 .. 20 (Mac) and 65 66 .. 84 (viewer).
const char* kMacPrivateHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char* kViewerPrivateHex = "65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384";
const char* kMacPublicBase64 = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=";
const char* kViewerPublicBase64 = "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY=";
const char* kPairingKeyHex = "5e22f7ccdb2805fa218d1018ff47d4faf68551881b69a09973dc77ca8f3a1af3";

AccountDevice viewerDevice(std::string publicKey = kViewerPublicBase64) {
    return device("IPHONE-2222", AccountDevice::Platform::iphone, std::move(publicKey));
}

struct KnownMac : StoreFixture {
    KnownMac() {
        keychain->putText(Keychain::deviceIDItem, "MAC-1111");
        keychain->put(Keychain::keyItem, *fromHex(kMacPrivateHex));
        makeStore();
    }
};

}  // namespace

TEST(PairingKey, MatchesTheOpensslComputation) {
    KnownMac mac;
    EXPECT_EQ(base64Encode(mac.store->publicKey()), kMacPublicBase64);
    const auto key = mac.store->psk(viewerDevice());
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(*key), kPairingKeyHex);
    EXPECT_EQ(kPairingSalt.size(), 15u);
}

TEST(PairingKey, TheViewerDerivesTheSameKey) {
    const auto viewerSide = derivePairingKey(*fromHex(kViewerPrivateHex), "IPHONE-2222", AccountDevice::Platform::iphone,
                                             "MAC-1111", kMacPublicBase64);
    ASSERT_TRUE(viewerSide);
    EXPECT_EQ(toHex(*viewerSide), kPairingKeyHex);
}

TEST(PairingKey, DependsOnBothIdsAndKeys) {
    KnownMac mac;
    const auto key = *mac.store->psk(viewerDevice());

    StoreFixture otherMac;
    otherMac.keychain->putText(Keychain::deviceIDItem, "MAC-3333");
    otherMac.keychain->put(Keychain::keyItem, *fromHex(kMacPrivateHex));
    EXPECT_NE(otherMac.makeStore()->psk(viewerDevice()), key);

    const auto newKey = base64Encode(crypto::X25519KeyPair::generate().publicKey);
    auto replaced = mac.store->psk(viewerDevice(newKey));
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, key);
    EXPECT_EQ(mac.store->psk(viewerDevice()), key);  // the old entry is still right for the old key
}

TEST(PairingKey, UnusablePublicKeysGiveNothing) {
    KnownMac mac;
    const std::vector<std::string> keys = {
        "not base64!",
        base64Encode(Bytes(31, 7)),
        base64Encode(Bytes(33, 7)),
        "VxR2nRFr92Q2rnS8eT0sMK0ZA8WaxSc4BcfiaYtBDDY",  // padding missing
        base64Encode(Bytes(32, 0)),                      // low-order point: all-zero agreement
        "",
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(mac.store->psk(viewerDevice(key)));
    }
    // Nothing was cached: the same device with a usable key still derives.
    EXPECT_TRUE(mac.store->psk(viewerDevice()));
}

// Keys are cached per (device id, public key): two devices whose id and key merely concatenate
// to the same text must not share a cache entry.
TEST(PairingKey, CacheKeyIsThePairNotTheConcatenation) {
    KnownMac mac;
    const std::string publicKey = kViewerPublicBase64;
    const AccountDevice first = device("ID", AccountDevice::Platform::iphone, publicKey);
    const AccountDevice second = device("IDV", AccountDevice::Platform::iphone, publicKey.substr(1));  // "ID"+"V..." == "IDV"+"..."
    ASSERT_EQ(first.id + first.publicKey, second.id + second.publicKey);
    ASSERT_TRUE(mac.store->psk(first));
    EXPECT_FALSE(mac.store->psk(second));  // its key text is not valid Base64: no hit on the first's entry

    PairingKeyCache cache;
    cache.insert("ID", "VABC", Bytes{1});
    EXPECT_FALSE(cache.find("IDV", "ABC"));
    EXPECT_EQ(cache.find("ID", "VABC"), Bytes{1});
}

TEST(PairingKey, SameDeviceTwiceComesFromTheCacheAndIsSafeAcrossThreads) {
    KnownMac mac;
    std::vector<std::thread> threads;
    std::vector<std::optional<Bytes>> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = mac.store->psk(viewerDevice()); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(toHex(result.value_or(Bytes{})), kPairingKeyHex);
}
