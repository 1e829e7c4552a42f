#pragma once

#include <string_view>

#include "base/Bytes.hpp"

namespace brivel {

// The two direction keys of one channel. Both ends derive them on their own from the pairing
// key; the host seals with hostToViewer and opens with viewerToHost, the viewer the reverse.
struct ChannelKeys {
    Bytes hostToViewer;
    Bytes viewerToHost;
};

// HKDF-SHA256 over the pairing key, salted with the host's nonce followed by the viewer's, with
// the info "brivel/2/h2v/<hostID>/<pairID>" or "brivel/2/v2h/<hostID>/<pairID>"; 32 bytes each.
ChannelKeys deriveChannelKeys(ByteView pairingKey, ByteView hostNonce, ByteView viewerNonce, std::string_view hostID,
                              std::string_view pairID);

}  // namespace brivel
