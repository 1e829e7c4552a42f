/*
 * Checks the crypto wrappers against answers computed elsewhere: HKDF-SHA256 and SHA-256 digests,
 * ChaCha20-Poly1305 sealing in place with a separate tag, sealing a message split over two
 * buffers, refusal of tampered input on open, X25519 agreement and key-length checks, and random
 * draws. Keys, nonces and messages are built deterministically with sequence so every run seals
 * the same bytes.
 */
#include <gtest/gtest.h>

#include "base/Crypto.hpp"

using namespace brivel;
using namespace brivel::crypto;

namespace {
// Dereferences the parsed optional without checking it, so it is only given valid, even-length hex
// literals.
Bytes hex(std::string_view text) { return *fromHex(text); }
// Produces count consecutive byte values starting at from, wrapping past 255.
Bytes sequence(int from, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) out.push_back(std::uint8_t(from + i));
    return out;
}
}  // namespace

// Expected values below come from python3-cryptography and RFC texts, not from this code.
TEST(Hkdf, KnownAnswers) {
    // RFC 5869 test case 1.
    EXPECT_EQ(toHex(hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                               hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Empty salt and empty key material.
    EXPECT_EQ(toHex(hkdfSha256({}, {}, bytesOf("brivel/relay-token"), 32)),
              "c943001b41891e7b5f73e96d8edf033f852b228cd3d4abc98ca5c0f050f55d2a");
}

TEST(Sha256, KnownAnswer) {
    EXPECT_EQ(toHex(sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ChaChaPoly, SealsLikeAnIndependentImplementation) {
    ChaChaPoly cipher(sequence(100, 32));
    Bytes data = bytesOf("hello brivel");
    Bytes tag(kTagSize);
    // seal encrypts data in place and writes the tag into the caller's kTagSize buffer; the nonce
    // here is twelve zero bytes.
    cipher.seal(Bytes(12, 0), data, tag);
    EXPECT_EQ(toHex(data) + toHex(tag), "7036073b1cc86930070a87fe4112692c9b894cb0a80074cabb076a03");

    Bytes empty;
    Bytes nonce = hex("000000000000000000000001");
    // With empty data the tag still covers the additional data "ad", so this checks that
    // additional data reaches the authenticator.
    cipher.seal(nonce, empty, tag, bytesOf("ad"));
    EXPECT_EQ(toHex(tag), "9b650ffa7fc2aef5587b24cafc1b4ace");
}

TEST(ChaChaPoly, SealsAMessageInTwoBuffersAsTheSameMessageInOne) {
    ChaChaPoly cipher(sequence(7, 32));
    const Bytes nonce = sequence(3, 12);
    const Bytes message = sequence(11, 1000);
    Bytes whole = message, wholeTag(kTagSize);
    // The one-buffer result is the reference that every split below must reproduce, in both
    // ciphertext and tag.
    cipher.seal(nonce, whole, wholeTag);
    // Splits inside a key-stream block, on one, and with either part empty.
    for (const std::size_t split : {std::size_t(0), std::size_t(10), std::size_t(64), std::size_t(256), std::size_t(999),
                                    std::size_t(1000)}) {
        // head and body partition the message at split; sealing them must carry the key stream and
        // the tag across the boundary as if they were one buffer.
        Bytes head(message.begin(), message.begin() + std::ptrdiff_t(split));
        Bytes body(message.begin() + std::ptrdiff_t(split), message.end());
        Bytes tag(kTagSize);
        cipher.sealSplit(nonce, head, body, tag);
        head.insert(head.end(), body.begin(), body.end());
        EXPECT_EQ(head, whole) << split;
        EXPECT_EQ(tag, wholeTag) << split;
    }
}

TEST(ChaChaPoly, OpensAndRefusesTampering) {
    ChaChaPoly cipher(sequence(1, 32));
    const Bytes nonce = sequence(0, 12);
    Bytes data = bytesOf("a sealed record");
    Bytes tag(kTagSize);
    cipher.seal(nonce, data, tag);

    // open works in place, so each case opens a fresh copy and data stays the sealed original.
    Bytes copy = data;
    EXPECT_TRUE(cipher.open(nonce, copy, tag));
    EXPECT_EQ(stringOf(copy), "a sealed record");

    Bytes flippedTag = tag;
    flippedTag[0] ^= 1;
    copy = data;
    EXPECT_FALSE(cipher.open(nonce, copy, flippedTag));
    copy = data;
    copy[3] ^= 0x80;
    EXPECT_FALSE(cipher.open(nonce, copy, tag));
    copy = data;
    EXPECT_FALSE(cipher.open(sequence(1, 12), copy, tag));
    // A 31-byte key is refused in the constructor by throwing CryptoError.
    EXPECT_THROW(ChaChaPoly(sequence(0, 31)), CryptoError);
}

TEST(X25519, AgreesAndRefusesBadKeys) {
    // RFC 7748 section 6.1.
    auto alice = X25519KeyPair::fromPrivateKey(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    auto bob = X25519KeyPair::fromPrivateKey(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(toHex(alice->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const auto shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(*x25519(alice->privateKey, bob->publicKey)), shared);
    EXPECT_EQ(toHex(*x25519(bob->privateKey, alice->publicKey)), shared);

    // Wrong-length keys give an empty result instead of throwing.
    EXPECT_FALSE(X25519KeyPair::fromPrivateKey(sequence(0, 31)));
    EXPECT_FALSE(x25519(sequence(0, 31), bob->publicKey));
    EXPECT_FALSE(x25519(alice->privateKey, sequence(0, 31)));
    EXPECT_FALSE(x25519(alice->privateKey, Bytes(32, 0)));  // low-order point: all-zero secret
}

TEST(Random, DrawsFreshBytes) {
    EXPECT_EQ(randomBytes(0).size(), 0u);
    EXPECT_NE(randomBytes(32), randomBytes(32));
}
