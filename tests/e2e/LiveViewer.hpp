#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/SecureChannel.hpp"
#include "support/links/Recorder.hpp"
#include "viewer/ViewerLinks.hpp"
#include "viewer/ViewerPeer.hpp"

namespace brivel::e2e {

// Everything one viewer connection received, in arrival order, and how it ended.
struct ViewerLog {
    std::optional<HostHello> ready;
    std::optional<double> startSentAt;  // monotonic seconds; `start` goes out as the channel is ready
    std::vector<SecureChannel::Packet> packets;
    std::vector<double> arrivals;  // monotonic seconds, one per packet
    bool closed = false;
    std::optional<std::string> closeReason;

    std::size_t videoFrames() const;
    std::size_t audioPackets() const;
    // The control messages of one kind, in order.
    template <class Kind>
    std::vector<Kind> messages() const {
        std::vector<Kind> out;
        for (const auto& packet : packets)
            if (const auto* message = std::get_if<ControlMessage>(&packet))
                if (const auto* value = message->as<Kind>()) out.push_back(*value);
        return out;
    }
};

// The viewer app's end of one connection, on the viewer peer of the developer tools: its own
// queue, the project's viewer-role channel, and a log the test thread waits on.
class LiveViewer {
public:
    LiveViewer(std::string pairID, Bytes pairingKey, ControlMessage::Start start);
    ~LiveViewer();
    LiveViewer(const LiveViewer&) = delete;
    LiveViewer& operator=(const LiveViewer&) = delete;

    // The queue a LAN link must be made on (tools::connectLan).
    const QueuePtr& queue() const { return queue_; }
    // Runs the handshake over the link; `start` follows once the channel is ready. A link that
    // could not be made comes back as its failure.
    std::optional<std::string> connect(tools::LinkOrError link);
    void send(const ControlMessage& message) { peer_->send(message); }
    // Closes the channel (if still open) and waits for its end.
    void close();

    ViewerLog log() const;
    bool waitFor(const std::function<bool(const ViewerLog&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    // Shared with the peer's callbacks, which may still run on the viewer queue after the viewer.
    using Shared = testing::Recorder<ViewerLog>;
    static void record(Shared& shared, const std::function<void(ViewerLog&)>& change) { shared.update(change); }

    QueuePtr queue_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<tools::ViewerPeer> peer_;
    bool connected_ = false;
};

}  // namespace brivel::e2e
