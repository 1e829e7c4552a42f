/*
 * Drives one viewer-side connection for the end-to-end tests. The constructor builds a
 * tools::ViewerPeer on a fresh viewer queue and points each of its callbacks at one shared
 * recorder: readiness with the time `start` went out, every control message, video frame and audio
 * packet with its arrival time, and the close with its reason. The test thread reads that recorder
 * through log() and waitFor(). connect() hands the peer a link or returns the link's failure.
 * close(), which the destructor also calls, acts only after a successful connect.
 */
#include "LiveViewer.hpp"

#include <utility>

#include "base/Queue.hpp"

namespace brivel::e2e {

namespace {

// A link may let its queue go from a task on that very queue, after its socket has gone quiet;
// as in the viewer tool, the viewer queues live until the process ends.
void keepForTheProcess(QueuePtr queue) {
    // A function-local static, so the first call creates it and every later call shares it.
    static std::mutex mutex;
    // Allocated and never deleted, so the queues outlive static destruction at process exit.
    static auto* queues = new std::vector<QueuePtr>;
    std::lock_guard lock(mutex);
    queues->push_back(std::move(queue));
}

}  // namespace

std::size_t ViewerLog::videoFrames() const {
    std::size_t count = 0;
    // Counts only the packets whose variant holds a VideoFrame; control messages and audio are not
    // counted.
    for (const auto& packet : packets) count += std::holds_alternative<VideoFrame>(packet) ? 1 : 0;
    return count;
}

std::size_t ViewerLog::audioPackets() const {
    std::size_t count = 0;
    for (const auto& packet : packets) count += std::holds_alternative<AudioPacket>(packet) ? 1 : 0;
    return count;
}

LiveViewer::LiveViewer(std::string pairID, Bytes pairingKey, ControlMessage::Start start)
    : queue_(tools::makeViewerQueue()) {
    keepForTheProcess(queue_);
    // The lookup ignores the pair ID it is asked about and always answers with the one pairing key
    // given here.
    auto lookup = [key = std::move(pairingKey)](const std::string&) { return std::optional<Bytes>(key); };
    peer_ = tools::ViewerPeer::make({std::move(pairID), "Test iPhone", lookup, start}, queue_);
    // The callbacks capture their own copy of the shared_ptr, so the recorder stays alive if they
    // run after this LiveViewer is gone.
    std::shared_ptr<Shared> shared = shared_;
    peer_->onReady = [shared](const HostHello& hello) {
        // The time is read before record() takes the recorder's lock, so waiting for the lock does
        // not add to it.
        const double now = monotonicSeconds();
        record(*shared, [&](ViewerLog& log) {
            log.ready = hello;
            log.startSentAt = now;
        });
    };
    // All three packet callbacks go through this one lambda, which appends to packets and arrivals
    // together and keeps them index-aligned.
    auto arrived = [shared](SecureChannel::Packet packet) {
        const double now = monotonicSeconds();
        record(*shared, [&](ViewerLog& log) {
            log.packets.push_back(std::move(packet));
            log.arrivals.push_back(now);
        });
    };
    peer_->onMessage = [arrived](const ControlMessage& message) { arrived(message); };
    peer_->onVideo = [arrived](const VideoFrame& frame) { arrived(frame); };
    peer_->onAudio = [arrived](const AudioPacket& packet) { arrived(packet); };
    peer_->onClosed = [shared](const std::optional<std::string>& reason) {
        record(*shared, [&](ViewerLog& log) {
            log.closed = true;
            log.closeReason = reason;
        });
    };
}

LiveViewer::~LiveViewer() { close(); }

std::optional<std::string> LiveViewer::connect(tools::LinkOrError link) {
    if (const auto* failure = std::get_if<std::string>(&link)) {
        return *failure;
    }
    peer_->connect(std::get<ByteLinkPtr>(std::move(link)));
    connected_ = true;
    return std::nullopt;
}

void LiveViewer::close() {
    // Skipped when connect() never handed the peer a link.
    if (!connected_) return;
    peer_->close();
    // The result is ignored: after five seconds without onClosed, close() returns anyway.
    waitFor([](const ViewerLog& log) { return log.closed; }, std::chrono::seconds(5));
}

ViewerLog LiveViewer::log() const {
    return shared_->snapshot();
}

bool LiveViewer::waitFor(const std::function<bool(const ViewerLog&)>& condition, std::chrono::milliseconds limit) const {
    return shared_->waitFor(condition, limit);
}

}  // namespace brivel::e2e
