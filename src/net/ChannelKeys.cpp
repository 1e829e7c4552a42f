/*
 * Derives a channel's two direction keys, one HKDF call per direction over the same salt, told
 * apart only by the info string.
 */
#include "net/ChannelKeys.hpp"

#include <string>

#include "base/Crypto.hpp"

namespace brivel {

namespace {
Bytes directionKey(ByteView pairingKey, ByteView salt, std::string_view direction, std::string_view hostID,
                   std::string_view pairID) {
    std::string info = "brivel/2/";
    // For direction "h2v", host "H" and pair "P" the info is "brivel/2/h2v/H/P".
    info.append(direction).append("/").append(hostID).append("/").append(pairID);
    return crypto::hkdfSha256(pairingKey, salt, bytesOf(info), crypto::kKeySize);
}
}  // namespace

ChannelKeys deriveChannelKeys(ByteView pairingKey, ByteView hostNonce, ByteView viewerNonce, std::string_view hostID,
                              std::string_view pairID) {
    // The salt is the host nonce, then the viewer nonce; both ends must join them in this order or
    // their keys differ.
    Bytes salt(hostNonce.begin(), hostNonce.end());
    salt.insert(salt.end(), viewerNonce.begin(), viewerNonce.end());
    return {directionKey(pairingKey, salt, "h2v", hostID, pairID), directionKey(pairingKey, salt, "v2h", hostID, pairID)};
}

}  // namespace brivel
