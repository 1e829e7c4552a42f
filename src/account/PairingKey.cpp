/*
 * Derives the key a device shares with one peer, and keeps derived keys in a map keyed by device
 * id and public key, behind a lock so any thread may use it. Derivation decodes the peer key, runs
 * X25519, then HKDF-SHA256; the cache only stores what callers give it.
 */
#include "account/PairingKey.hpp"

#include "base/Crypto.hpp"

namespace brivel {

std::optional<Bytes> derivePairingKey(ByteView ownPrivateKey, std::string_view ownID, AccountDevice::Platform ownPlatform,
                                      std::string_view peerID, std::string_view peerPublicKeyBase64) {
    const auto peerKey = base64Decode(peerPublicKeyBase64);
    // Only an X25519 public key passes: 44 Base64 characters ending in one '=', which decode to 32
    // bytes.
    if (!peerKey || peerKey->size() != 32) return std::nullopt;
    const auto shared = crypto::x25519(ownPrivateKey, *peerKey);
    if (!shared) return std::nullopt;
    const bool macFirst = ownPlatform == AccountDevice::Platform::mac;
    // The order follows the platform, not which side calls: a Mac "A" and a viewer "B" both build
    // "A|B".
    const std::string info = macFirst ? std::string(ownID) + "|" + std::string(peerID)
                                      : std::string(peerID) + "|" + std::string(ownID);
    // An HKDF error comes back as no key rather than as an exception.
    try {
        return crypto::hkdfSha256(*shared, bytesOf(kPairingSalt), bytesOf(info), 32);
    } catch (const crypto::CryptoError&) {
        return std::nullopt;
    }
}

std::optional<Bytes> PairingKeyCache::find(const std::string& deviceID, const std::string& publicKey) const {
    return entries_.with([&](const auto& entries) -> std::optional<Bytes> {
        auto found = entries.find(Key{deviceID, publicKey});
        if (found == entries.end()) return std::nullopt;
        return found->second;
    });
}

void PairingKeyCache::insert(const std::string& deviceID, const std::string& publicKey, Bytes key) {
    // operator[] replaces any key already stored for the same pair.
    entries_.with([&](auto& entries) { entries[Key{deviceID, publicKey}] = std::move(key); });
}

void PairingKeyCache::clear() { entries_.set({}); }

size_t PairingKeyCache::size() const {
    return entries_.with([](const auto& entries) { return entries.size(); });
}

}  // namespace brivel
