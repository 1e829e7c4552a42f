#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/Bytes.hpp"
#include "base/Locked.hpp"
#include "base/Queue.hpp"
#include "net/ByteLink.hpp"
#include "net/ControlMessage.hpp"
#include "net/HandshakeRecords.hpp"
#include "net/Wire.hpp"

namespace brivel {

namespace crypto {
class ChaChaPoly;
}

// The encrypted channel over one byte link, the same on every transport: link frames, a short
// handshake (hellos, then a sealed `confirm` each way), then ChaCha20-Poly1305 records whose
// counters only grow. The host role is the product; the viewer role runs the other end for tests
// and tools on the same code.
//
// Everything happens on `queue`. close() and the send() operations may be called from any thread
// and hop there; pendingBytes() may be read from any thread. The other accessors are for `queue`.
// From start() to its end the channel keeps itself alive; every end reaches onClose exactly once.
class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
public:
    enum class Role { host, viewer };
    using Packet = std::variant<ControlMessage, VideoFrame, AudioPacket>;
    using Ptr = std::shared_ptr<SecureChannel>;

    static constexpr double kHandshakeTimeout = 12.0;
    // How long a refused peer's link may stay open for the Reject frame to go out.
    static constexpr double kRejectLinger = 1.0;
    static constexpr std::size_t kConfirmedNameLength = 64;  // grapheme clusters

    // Nothing is sent or started yet.
    static Ptr make(Role role, ByteLinkPtr link, QueuePtr queue);
    ~SecureChannel();
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // --- set before start() ---
    // Host: who this host is (only hostID and hostName are used; the version is always ours).
    std::optional<HostHello> localHello;
    // Viewer: the hello to answer with (its nonce is replaced by the channel's own).
    std::optional<ViewerHello> localViewerHello;
    // Host: the pairing key for a viewer's pairing id. Viewer: the pairing key for the host's id.
    std::function<std::optional<Bytes>(const std::string& id)> lookupPSK;
    std::function<void(const Ptr&)> onReady;
    std::function<void(const Ptr&, const Packet&)> onPacket;
    std::function<void(const Ptr&, const std::optional<std::string>& reason)> onClose;

    // Starts the link and the handshake deadline. Does nothing once started or closed.
    void start();
    // Ends the channel with this reason (unless it has ended already), then closes the link.
    void close(std::optional<std::string> reason);

    // Seal and send once ready; dropped silently before the handshake completes, after the end,
    // or when the record could not be framed. Encoding happens on the caller's thread.
    void send(const ControlMessage& message);
    void send(const VideoFrame& frame);
    // The frame's data is sealed straight from its own buffer into the link frame: no copy of
    // the plaintext on the way.
    void send(VideoFrame&& frame);
    void send(const AudioPacket& packet);

    // Bytes handed to the link and not yet reported sent.
    std::size_t pendingBytes() const { return pending_->get(); }

    Role role() const { return role_; }
    const ByteLinkPtr& link() const { return link_; }
    const QueuePtr& queue() const { return queue_; }

    // --- on `queue` ---
    // The confirmed name, else the name in the peer's hello, else a generic word.
    std::string peerName() const;
    const std::optional<std::string>& pairID() const { return pairID_; }
    bool isReady() const { return isReady_; }
    bool closed() const { return closed_; }
    // The peer has sent something: its handshake has begun.
    bool heardFromPeer() const { return heard_; }
    const std::optional<std::string>& confirmedName() const { return confirmedName_; }
    const std::optional<HostHello>& hostHello() const { return hostHello_; }
    const std::optional<ViewerHello>& viewerHello() const { return viewerHello_; }
    std::uint64_t sendCounter() const { return sendCounter_; }
    std::uint64_t recvCounter() const { return recvCounter_; }

private:
    friend struct SecureChannelProbe;  // tests reach the counter limit without 2^64 records
    enum class Stage { start, confirming, ready };

    SecureChannel(Role role, ByteLinkPtr link, QueuePtr queue);

    void begin();
    void linkReady();
    void arm(double seconds);
    void ingest(ByteView data);
    void handle(std::span<std::uint8_t> frame);
    void receiveHostHello(ByteView payload);
    void receiveViewerHello(ByteView payload);
    void receiveReject(ByteView payload);
    void receiveSealed(std::span<std::uint8_t> body);
    void reject(const Reject& record, std::string localReason);
    void deriveAndConfirm(const Bytes& pairingKey);
    void confirm(ByteView plaintext);
    void dispatch(ByteView plaintext);
    std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> body);

    // Sealed frames are built around their plaintext: beginRecord() reserves the whole frame and
    // leaves room for the header, the caller appends the plaintext, queueRecord() adds room for
    // the tag and hops to `queue`, where sealAndWrite() fills the header and seals in place.
    // A moved video frame instead keeps its data in its own buffer: the record's head copies only
    // the start of it, and the link writes head, data and tag as pieces.
    static std::optional<Bytes> beginRecord(std::size_t plaintextSize);
    // A control message's record begun and its plaintext appended; nothing when it cannot be
    // encoded or framed.
    static std::optional<Bytes> beginControlRecord(const ControlMessage& message);
    void queueRecord(Bytes record);
    void sealAndWrite(Bytes record);
    // A frame in pieces: the head holds the frame's header and the start of the plaintext, the
    // body (if any) the rest, each sealed where it is; the tag goes after the last.
    void sealAndWrite(LinkPieces pieces);

    void writeFrame(std::uint8_t kind, ByteView payload, std::function<void()> then = {});
    void write(Bytes frame, std::function<void()> then);
    void write(LinkPieces frame, std::function<void()> then);
    void fail(std::string reason);  // a decision of the channel: end with it, then close the link
    void finish(std::optional<std::string> reason);

    const Role role_;
    const ByteLinkPtr link_;
    const QueuePtr queue_;

    std::optional<HostHello> hostHello_;
    std::optional<ViewerHello> viewerHello_;
    std::optional<std::string> pairID_;
    std::optional<std::string> confirmedName_;
    bool started_ = false;
    bool isReady_ = false;
    bool closed_ = false;
    bool heard_ = false;
    Stage stage_ = Stage::start;
    Cancelable deadline_;
    std::shared_ptr<SecureChannel> keepAlive_;
    Bytes inbuf_;  // the frame being assembled, length prefix included

    std::unique_ptr<crypto::ChaChaPoly> sendKey_;
    std::unique_ptr<crypto::ChaChaPoly> recvKey_;
    std::uint64_t sendCounter_ = 0;
    std::uint64_t recvCounter_ = 0;
    const Bytes myNonce_;

    // Shared with the write completions, which may run on any thread and after the channel.
    const std::shared_ptr<Locked<std::size_t>> pending_ = std::make_shared<Locked<std::size_t>>();
};

}  // namespace brivel
