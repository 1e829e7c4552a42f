/*
 * Runs a viewer session inside the benchmark process and reports what it sees to the benchmark
 * thread. connect checks the key, fetches the account, derives the pairing key, opens a LAN or
 * relay link and installs the ViewerPeer callbacks. Those callbacks run on the viewer queue and
 * record into a shared State under its mutex, then notify `changed`. The waiting and reading
 * methods lock the same mutex from the benchmark thread. On destruction the object stops the
 * session, drops the peer, then waits for a task posted to the queue.
 */
#include "live/BenchViewer.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/Bytes.hpp"
#include "viewer/ViewerAccount.hpp"
#include "viewer/ViewerLinks.hpp"

namespace brivel::bench {

// Written on the viewer queue, read by the benchmark thread under the mutex.
struct BenchViewer::State {
    explicit State(double x, double y) : watch(x, y) {}

    tools::PixelWatch watch;  // viewer queue only

    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    // Holds the empty string when the channel closes without a reason; its presence, not its text,
    // ends every wait.
    std::optional<std::string> closed;
    std::int64_t frames = 0;
    std::int64_t videoBytes = 0;
    // Copied from the watch after each frame, so a value above zero means a picture has been
    // decoded.
    std::int64_t decoded = 0;
    std::int64_t changes = 0;
    // Only the latest change is kept; `changes` counts all of them.
    std::optional<Change> lastChange;
    std::vector<double> decodeTimes;
    std::string format;
};

namespace {

// Returns the predicate's value at wake-up, so the result is false only if the time ran out with
// the predicate still false.
template <class Predicate>
bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, double seconds,
             Predicate predicate) {
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), predicate);
}

}  // namespace

std::variant<std::unique_ptr<BenchViewer>, std::string> BenchViewer::connect(const ViewerCredentials& credentials,
                                                                            const Route& route, double watchX,
                                                                            double watchY) {
    auto privateKey = base64Decode(credentials.privateKey);
    if (!privateKey || privateKey->size() != 32) return std::string("the viewer's private key is not Base64 of 32 bytes");
    const tools::ViewerIdentity identity{credentials.deviceID, *privateKey, credentials.token};
    auto fetched = tools::fetchAccount(credentials.accountOrigin, identity.token);
    if (auto* problem = std::get_if<std::string>(&fetched)) return *problem;
    const auto account = std::get<AccountSnapshot>(fetched);
    // Account and identity are captured by value, so the peer can still derive keys after connect
    // returns.
    auto pairingKey = [account, identity](const std::string& hostID) {
        return tools::pairingKeyFor(account, identity, hostID);
    };
    const auto hostKey = pairingKey(credentials.hostID);
    if (!hostKey) return "no usable host " + credentials.hostID + " on the account";

    QueuePtr queue = tools::makeViewerQueue();
    tools::LinkOrError link;
    TransportKind transport = TransportKind::lan;
    // A LAN route always dials loopback; a relay route uses the host's pairing key to find its
    // room.
    if (const auto* lan = std::get_if<Lan>(&route)) {
        link = tools::connectLan(queue, "127.0.0.1", lan->port);
    } else {
        transport = TransportKind::relay;
        link = tools::relayLink(std::get<Relay>(route).baseURL, *hostKey);
    }
    if (auto* problem = std::get_if<std::string>(&link)) return *problem;

    // Shared with every callback, so State outlives the viewer for as long as a callback still
    // holds it.
    auto state = std::make_shared<State>(watchX, watchY);
    const ControlMessage::Start start{SessionMode::view, std::nullopt, transport, false};
    std::unique_ptr<BenchViewer> viewer(new BenchViewer(queue, state));
    viewer->peer_ = tools::ViewerPeer::make({identity.deviceID, "brivel-bench", pairingKey, start}, queue);

    viewer->peer_->onReady = [state](const HostHello&) {
        std::lock_guard lock(state->mutex);
        state->ready = true;
        state->changed.notify_all();
    };
    viewer->peer_->onMessage = [state](const ControlMessage& message) {
        const auto* video = message.as<ControlMessage::Video>();
        if (!video) return;
        // The watch is touched outside the lock because only the viewer queue uses it.
        state->watch.setConfig(video->config);
        std::lock_guard lock(state->mutex);
        state->format = std::string(rawValue(video->config.codec)) + " " + std::to_string(video->config.width) + "x" +
                        std::to_string(video->config.height);
    };
    viewer->peer_->onVideo = [state](const VideoFrame& frame) {
        // `before` doubles as the arrival time of the frame, and `after - before` is its decode
        // time.
        const double before = monotonicSeconds();
        const auto change = state->watch.feed(frame);
        const double after = monotonicSeconds();
        std::lock_guard lock(state->mutex);
        ++state->frames;
        state->videoBytes += std::int64_t(frame.data.size());
        state->decoded = state->watch.decodedFrames();
        state->decodeTimes.push_back(after - before);
        if (change) {
            ++state->changes;
            // pts is divided by 1e6, so a pts of 2,500,000 becomes a capture time of 2.5 s.
            state->lastChange = Change{after, before, double(frame.pts) / 1e6, change->after};
        }
        state->changed.notify_all();
    };
    viewer->peer_->onClosed = [state](const std::optional<std::string>& reason) {
        std::lock_guard lock(state->mutex);
        // value_or("") marks a close without a reason as closed all the same.
        state->closed = reason.value_or("");
        state->changed.notify_all();
    };
    viewer->peer_->connect(std::get<ByteLinkPtr>(link));

    std::unique_lock lock(state->mutex);
    constexpr double kHandshakeWait = 12;
    // The wait's result is ignored because `ready` and `closed` are read again below.
    waitFor(lock, state->changed, kHandshakeWait, [&] { return state->ready || state->closed; });
    if (state->ready) return viewer;
    const std::string why = state->closed ? "the host closed the channel" + (state->closed->empty() ? "" : ": " + *state->closed)
                                          : std::string("no handshake within 12 s");
    // The mutex is released before the viewer, leaving scope, stops and drains a queue whose
    // callbacks take this mutex.
    lock.unlock();
    return why;
}

BenchViewer::BenchViewer(QueuePtr queue, std::shared_ptr<State> state)
    : queue_(std::move(queue)), state_(std::move(state)) {}

BenchViewer::~BenchViewer() {
    // Stop comes first so the peer can still send finish; the drain then waits for work already on
    // the queue.
    stop();
    peer_.reset();
    drainQueue();
}

void BenchViewer::drainQueue() {
    std::promise<void> drained;
    // The reference to a local is used only while this method blocks on its future.
    queue_->async([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

bool BenchViewer::waitForPicture(double timeoutSeconds) {
    std::unique_lock lock(state_->mutex);
    // A close before any decode gives false even though the wait ended early.
    return waitFor(lock, state_->changed, timeoutSeconds, [&] { return state_->decoded > 0 || state_->closed; }) &&
           state_->decoded > 0;
}

std::optional<BenchViewer::Change> BenchViewer::waitForChange(std::int64_t seen, double timeoutSeconds) {
    std::unique_lock lock(state_->mutex);
    if (!waitFor(lock, state_->changed, timeoutSeconds, [&] { return state_->changes > seen || state_->closed; }))
        return std::nullopt;
    // The channel closed without a new change.
    if (state_->changes <= seen) return std::nullopt;
    return state_->lastChange;
}

std::int64_t BenchViewer::framesReceived() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

std::int64_t BenchViewer::videoBytesReceived() const {
    std::lock_guard lock(state_->mutex);
    return state_->videoBytes;
}

std::int64_t BenchViewer::changesSeen() const {
    std::lock_guard lock(state_->mutex);
    return state_->changes;
}

std::string BenchViewer::videoFormat() const {
    std::lock_guard lock(state_->mutex);
    return state_->format;
}

std::vector<double> BenchViewer::takeDecodeTimes() {
    std::lock_guard lock(state_->mutex);
    // Hands back the collected times and leaves an empty vector for the next call.
    return std::exchange(state_->decodeTimes, {});
}

std::optional<std::string> BenchViewer::closedReason() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

void BenchViewer::stop() {
    // Returns at once on a second call or when no peer exists, so finish is sent at most once.
    if (stopped_ || !peer_) return;
    stopped_ = true;
    peer_->finish();
}

}  // namespace brivel::bench
