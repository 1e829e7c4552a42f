#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "net/HandshakeRecords.hpp"

namespace brivel::testing {

// One link frame as read back from a byte stream.
struct SentFrame {
    std::uint8_t kind = 0;
    Bytes payload;
};

// Splits a byte stream into whole link frames; a trailing partial frame is left out.
std::vector<SentFrame> parseFrames(ByteView stream);
Bytes frameOf(std::uint8_t kind, ByteView payload);

// The viewer's side of the handshake written out by hand, frame by frame, so a test can send
// exactly what it wants to a host channel: hellos of any version, records with any counter, a
// damaged tag, a salt in the wrong order.
class ViewerScript {
public:
    ViewerScript(Bytes pairingKey, std::string pairID, std::string viewerName);

    Bytes nonce = Bytes(32, 0x5a);
    bool swapSalt = false;          // derive with viewer nonce first (the mistake to catch)
    std::string infoPairID;          // pairing id in the key info; defaults to the hello's

    Bytes hello(std::int64_t version = kProtocolVersion) const;
    Bytes helloWithoutPairID() const;

    // Derives both keys from the host's hello, as the viewer would.
    void takeHostHello(const HostHello& hostHello);
    Bytes seal(ByteView plaintext);  // next counter
    Bytes sealAt(std::uint64_t counter, ByteView plaintext);  // body only, no frame
    Bytes sealedFrameAt(std::uint64_t counter, ByteView plaintext);
    Bytes confirm(const std::string& name);
    Bytes confirm() { return confirm(viewerName_); }
    // A host record body opened with the host-to-viewer key; nothing when it does not open.
    std::optional<Bytes> openHostRecord(ByteView body) const;
    std::uint64_t counter() const { return counter_; }

    const std::string& pairID() const { return pairID_; }

private:
    Bytes pairingKey_;
    std::string pairID_;
    std::string viewerName_;
    Bytes hostToViewer_;
    Bytes viewerToHost_;
    std::uint64_t counter_ = 0;
};

}  // namespace brivel::testing
