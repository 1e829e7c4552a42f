/*
 * Builds and reads the link frames a viewer exchanges with a host, and keeps the keys a viewer
 * would derive. Frames are a big-endian length, a kind byte and a payload. takeHostHello must run
 * before sealing or opening: it derives both directional keys from the pairing key, the two
 * nonces, the host's id and a pairing id. Sealed records carry their counter in clear ahead of the
 * ciphertext and tag, so any counter can be written out of order.
 */
#include "support/links/ViewerScript.hpp"

#include "net/ChannelFrame.hpp"
#include "net/ControlMessage.hpp"

namespace brivel::testing {

std::vector<SentFrame> parseFrames(ByteView stream) {
    std::vector<SentFrame> frames;
    std::size_t at = 0;
    // Each pass needs a whole length field; the length counts the kind byte plus the payload, so a
    // length of 5 yields a kind and 4 payload bytes.
    while (stream.size() - at >= kFrameLengthSize) {
        const std::uint32_t length = readBE32(stream.data() + at);
        // A zero length has no kind byte to read, so parsing stops there, as it does at a frame
        // cut short.
        if (length == 0 || stream.size() - at - kFrameLengthSize < length) break;
        const auto* start = stream.data() + at + kFrameLengthSize;
        frames.push_back({start[0], Bytes(start + 1, start + length)});
        at += kFrameLengthSize + length;
    }
    return frames;
}

Bytes frameOf(std::uint8_t kind, ByteView payload) {
    Bytes frame;
    // The written length includes the kind byte: a 3-byte payload gives a length of 4 and an
    // 8-byte frame.
    appendBE32(frame, std::uint32_t(payload.size() + 1));
    frame.push_back(kind);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

ViewerScript::ViewerScript(Bytes pairingKey, std::string pairID, std::string viewerName)
    : pairingKey_(std::move(pairingKey)), pairID_(std::move(pairID)), viewerName_(std::move(viewerName)) {}

Bytes ViewerScript::hello(std::int64_t version) const {
    ViewerHello record{version, pairID_, viewerName_, nonce};
    return frameOf(std::uint8_t(FrameKind::viewerHello), bytesOf(json::dump(record.toJson())));
}

Bytes ViewerScript::helloWithoutPairID() const {
    ViewerHello record{kProtocolVersion, std::nullopt, viewerName_, nonce};
    return frameOf(std::uint8_t(FrameKind::viewerHello), bytesOf(json::dump(record.toJson())));
}

void ViewerScript::takeHostHello(const HostHello& hostHello) {
    // Normally the host's nonce comes first in the salt and the viewer's second; swapSalt reverses
    // them.
    Bytes salt = swapSalt ? nonce : hostHello.nonce;
    const Bytes& second = swapSalt ? hostHello.nonce : nonce;
    salt.insert(salt.end(), second.begin(), second.end());
    const std::string id = infoPairID.empty() ? pairID_ : infoPairID;
    const std::string suffix = "/" + hostHello.hostID + "/" + id;
    // The two keys differ only in the direction tag of the info string, so each side's records
    // open only with the matching key.
    hostToViewer_ = crypto::hkdfSha256(pairingKey_, salt, bytesOf("brivel/2/h2v" + suffix), 32);
    viewerToHost_ = crypto::hkdfSha256(pairingKey_, salt, bytesOf("brivel/2/v2h" + suffix), 32);
}

Bytes ViewerScript::sealAt(std::uint64_t counter, ByteView plaintext) {
    Bytes body;
    appendBE64(body, counter);
    body.insert(body.end(), plaintext.begin(), plaintext.end());
    // The body is an 8-byte big-endian counter, the ciphertext and a 16-byte tag: 5 plaintext
    // bytes make a 29-byte body.
    body.resize(body.size() + 16);
    crypto::ChaChaPoly cipher(viewerToHost_);
    const auto nonce = recordNonce(counter);
    cipher.seal(nonce, std::span(body.data() + 8, plaintext.size()), std::span(body.data() + 8 + plaintext.size(), 16));
    return body;
}

Bytes ViewerScript::sealedFrameAt(std::uint64_t counter, ByteView plaintext) {
    return frameOf(std::uint8_t(FrameKind::sealed), sealAt(counter, plaintext));
}

// Pre-increment, so the first record sealed this way carries counter 1.
Bytes ViewerScript::seal(ByteView plaintext) { return sealedFrameAt(++counter_, plaintext); }

Bytes ViewerScript::confirm(const std::string& name) {
    return seal(ControlMessage(ControlMessage::Confirm{name}).encoded());
}

std::optional<Bytes> ViewerScript::openHostRecord(ByteView body) const {
    // 24 bytes is a counter plus a tag with no text; before takeHostHello there is no key, so
    // nothing opens.
    if (body.size() < 24 || hostToViewer_.empty()) return std::nullopt;
    Bytes text(body.begin() + 8, body.end() - 16);
    crypto::ChaChaPoly cipher(hostToViewer_);
    const auto nonce = recordNonce(readBE64(body.data()));
    if (!cipher.open(nonce, text, body.subspan(body.size() - 16))) return std::nullopt;
    return text;
}

}  // namespace brivel::testing
