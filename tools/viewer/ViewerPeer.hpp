#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "net/ByteLink.hpp"
#include "net/ControlMessage.hpp"
#include "net/SecureChannel.hpp"

namespace brivel::tools {

// The viewer's end of a session, on the project's own secure channel in the viewer role: it
// answers the host's hello with its pairing id, confirms, asks for the stream with `start` and
// hands everything the host sends to its callbacks. All callbacks run on the peer's queue.
class ViewerPeer : public std::enable_shared_from_this<ViewerPeer> {
public:
    struct Options {
        std::string pairID;                 // the viewer's device id on the account
        std::string viewerName = "brivel-viewer";
        // The pairing key for the host that introduced itself with this id; nothing refuses it.
        std::function<std::optional<Bytes>(const std::string& hostID)> pairingKey;
        ControlMessage::Start start;        // sent as soon as the channel is ready
    };

    static std::shared_ptr<ViewerPeer> make(Options options, QueuePtr queue);

    std::function<void(const HostHello&)> onReady;
    std::function<void(const ControlMessage&)> onMessage;
    std::function<void(const VideoFrame&)> onVideo;
    std::function<void(const AudioPacket&)> onAudio;
    // Once, with the channel's reason (none for an orderly end).
    std::function<void(const std::optional<std::string>&)> onClosed;

    // Runs the handshake over the link; set the callbacks first. Any thread.
    void connect(ByteLinkPtr link);
    // Sends a control message once ready (dropped before). Any thread.
    void send(const ControlMessage& message);
    void close(std::optional<std::string> reason = std::nullopt);
    // Ends the session as a viewer app does: sends `stop`, waits (at most `limit`) until the
    // channel has written it, closes, and waits (at most `limit` again) for the close to finish.
    // Blocks: any thread but the peer's queue. Nothing when the channel is closed already.
    void finish(std::chrono::milliseconds limit = std::chrono::seconds(2));
    // Bytes handed to the link and not yet written: zero once `stop` has left.
    std::size_t pendingBytes() const;

    const QueuePtr& queue() const { return queue_; }

private:
    ViewerPeer(Options options, QueuePtr queue);
    void handle(const SecureChannel::Packet& packet);

    Options options_;
    QueuePtr queue_;
    SecureChannel::Ptr channel_;
    std::mutex closeMutex_;
    std::condition_variable closeChanged_;
    bool closed_ = false;
};

}  // namespace brivel::tools
