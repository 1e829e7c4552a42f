/*
 * Wraps a viewer-role SecureChannel. connect wires the channel's ready, packet and close callbacks
 * to the peer, and those handlers hold only a weak reference, so a destroyed peer ignores late
 * events. Once the channel is ready the configured start message goes out, and packets are sorted
 * by type into the peer's own callbacks. The close handler sets closed_ under closeMutex_ and
 * signals closeChanged_, which finish waits on from another thread after sending stop and letting
 * pending bytes drain.
 */
#include "viewer/ViewerPeer.hpp"

#include <future>
#include <utility>

namespace brivel::tools {

// The constructor is private, so every peer lives in a shared_ptr; weak_from_this in connect
// depends on that.
std::shared_ptr<ViewerPeer> ViewerPeer::make(Options options, QueuePtr queue) {
    return std::shared_ptr<ViewerPeer>(new ViewerPeer(std::move(options), std::move(queue)));
}

ViewerPeer::ViewerPeer(Options options, QueuePtr queue) : options_(std::move(options)), queue_(std::move(queue)) {}

void ViewerPeer::connect(ByteLinkPtr link) {
    auto channel = SecureChannel::make(SecureChannel::Role::viewer, std::move(link), queue_);
    channel->localViewerHello = ViewerHello{kProtocolVersion, options_.pairID, options_.viewerName, {}};
    channel->lookupPSK = options_.pairingKey;
    std::weak_ptr<ViewerPeer> weak = weak_from_this();
    channel->onReady = [weak](const SecureChannel::Ptr& ready) {
        auto self = weak.lock();
        if (!self) return;
        ready->send(ControlMessage(self->options_.start));
        if (self->onReady && ready->hostHello()) self->onReady(*ready->hostHello());
    };
    channel->onPacket = [weak](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
        if (auto self = weak.lock()) self->handle(packet);
    };
    channel->onClose = [weak](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->closeMutex_);
            self->closed_ = true;
        }
        self->closeChanged_.notify_all();
        if (self->onClosed) self->onClosed(reason);
    };
    channel_ = channel;
    channel->start();
}

void ViewerPeer::handle(const SecureChannel::Packet& packet) {
    if (const auto* message = std::get_if<ControlMessage>(&packet)) {
        if (onMessage) onMessage(*message);
    } else if (const auto* frame = std::get_if<VideoFrame>(&packet)) {
        if (onVideo) onVideo(*frame);
    } else if (const auto* audio = std::get_if<AudioPacket>(&packet)) {
        if (onAudio) onAudio(*audio);
    }
}

void ViewerPeer::send(const ControlMessage& message) {
    if (channel_) channel_->send(message);
}

void ViewerPeer::close(std::optional<std::string> reason) {
    if (channel_) channel_->close(std::move(reason));
}

void ViewerPeer::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(closeMutex_);
    if (closed_ || !channel_) return;
    lock.unlock();
    // `stop` must reach the host before the link goes. The send hops to the queue: once a later
    // task has run there, the record is written and counted in the pending bytes.
    send(ControlMessage::Stop{});
    std::promise<void> sealed;
    // This promise is set by a task queued after the send, so once it is fulfilled the send's
    // queued work has run and the stop record is counted in pendingBytes.
    queue_->async([&sealed] { sealed.set_value(); });
    sealed.get_future().wait();
    const auto flushBy = std::chrono::steady_clock::now() + limit;
    lock.lock();
    // Only the close handler notifies closeChanged_, so a drain to zero is found by polling every
    // 20 ms until the deadline.
    while (pendingBytes() > 0 && !closed_ && std::chrono::steady_clock::now() < flushBy)
        closeChanged_.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    close("Viewer stopped");
    // The channel ends on the queue; it must be over before the queue goes.
    lock.lock();
    closeChanged_.wait_for(lock, limit, [this] { return closed_; });
}

std::size_t ViewerPeer::pendingBytes() const { return channel_ ? channel_->pendingBytes() : 0; }

}  // namespace brivel::tools
