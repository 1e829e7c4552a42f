#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/AccountDevice.hpp"
#include "base/Bytes.hpp"
#include "base/Locked.hpp"

namespace brivel {

// Both ends of a pairing use these 15 ASCII bytes as the HKDF salt.
inline constexpr std::string_view kPairingSalt = "brivel-pair-key";

// The 32-byte key that a device shares with one peer on the account, derived on each side from
// its own X25519 private key and the peer's public key. The HKDF info names the Mac first, so
// the host and the viewer build the same text. Nothing when the peer key is not standard Base64
// of 32 bytes or the agreement fails.
std::optional<Bytes> derivePairingKey(ByteView ownPrivateKey, std::string_view ownID, AccountDevice::Platform ownPlatform,
                                      std::string_view peerID, std::string_view peerPublicKeyBase64);

// Pairing keys already derived, per (device id, public key) pair. Safe from any thread.
class PairingKeyCache {
public:
    std::optional<Bytes> find(const std::string& deviceID, const std::string& publicKey) const;
    void insert(const std::string& deviceID, const std::string& publicKey, Bytes key);
    void clear();
    size_t size() const;

private:
    using Key = std::pair<std::string, std::string>;
    Locked<std::map<Key, Bytes>> entries_;
};

}  // namespace brivel
