// What connections cost the host in memory when their peers do not behave: the real brivel-host
// as a child process (signed in by the dev stack, watching the dev stack's usbmuxd), the peers in
// this process on loopback. It measures the host's resident memory
//   1. idle, signed in, nothing connected: the reference;
//   2. while 1000 TCP connections to its LAN listener stay silent (they never send a byte);
//   3. while a viewer whose handshake succeeded floods its channel with records as fast as the
//      host takes them, over the LAN (read on the network queue) and over USB (read on the shared
//      socket thread, which hands the bytes to the network queue);
// each as the highest figure seen during the phase, against the target "idle + 50 MB".
//
// Usage: LinkMemoryBench HOST_PROGRAM HOST_LOG USBMUXD_SOCKET
// Needs the dev stack's values in the environment (BRIVEL_ACCOUNT_ORIGIN, BRIVEL_VIEWER_TOKEN,
// BRIVEL_VIEWER_ID, BRIVEL_VIEWER_PRIVATE_KEY, BRIVEL_HOST_ID) and its usbmuxd at
// USBMUXD_SOCKET, with the viewer's device gateway at USBMUXD_SOCKET.devices; scripts/bench
// provides all of them. A figure that misses its target is reported and still exits 0; exits 1
// when any figure could not be measured.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "live/Figures.hpp"
#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "live/HostProcess.hpp"
#include "net/SecureChannel.hpp"
#include "viewer/ViewerAccount.hpp"
#include "viewer/ViewerLinks.hpp"

namespace brivel::bench {
namespace {

constexpr int kIdleConnections = 1000;
constexpr double kTargetAboveIdle = 50;   // MB
constexpr double kIdleHoldSeconds = 5;    // the silent connections stay this long
constexpr double kFloodSeconds = 10;
constexpr std::size_t kRecordText = 64 * 1024;     // characters of one flooded text message
constexpr std::size_t kFloodAhead = 8 << 20;       // the flooder's own bytes in flight, at most
constexpr std::uint16_t kUsbDevicePort = 47621;    // where the host listens on a USB device
constexpr std::uint32_t kUsbDevice = 1;

void progress(const std::string& text) { std::fprintf(stderr, "link_memory_bench: %s\n", text.c_str()); }

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The peers' sockets: a thousand connections need more than the usual soft limit of 1024.
void raiseOwnOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The host's resident memory sampled every 50 ms on a thread of its own, for the highest figure
// of a phase.
class PeakSampler {
public:
    explicit PeakSampler(const HostProcess& host) : host_(host), thread_([this] { run(); }) {}
    ~PeakSampler() { stop(); }
    // The highest figure since the start; nothing when no sample could be read.
    std::optional<double> stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            const auto megabytes = host_.residentMegabytes();
            lock.lock();
            if (megabytes) peak_ = std::max(peak_.value_or(0), *megabytes);
            changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
        }
    }

    const HostProcess& host_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<double> peak_;
    std::thread thread_;
};

std::optional<std::uint16_t> waitUntilListening(HostProcess& host, double timeoutSeconds) {
    const double until = monotonicSeconds() + timeoutSeconds;
    while (monotonicSeconds() < until && host.running()) {
        if (auto port = host.listeningPort()) return port;
        pause(0.1);
    }
    return std::nullopt;
}

// ---- 2. silent connections --------------------------------------------------------------------

struct SilentFigures {
    int connected = 0;
    std::optional<double> peakMegabytes;
    std::optional<double> afterMegabytes;  // once they have gone again
};

SilentFigures silentConnections(HostProcess& host, std::uint16_t port) {
    SilentFigures figures;
    PeakSampler sampler(host);
    std::vector<int> sockets;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
    }
    figures.connected = int(sockets.size());
    pause(kIdleHoldSeconds);
    figures.peakMegabytes = sampler.stop();
    for (int fd : sockets) ::close(fd);
    pause(2);
    figures.afterMegabytes = host.residentMegabytes();
    return figures;
}

// ---- 3. a flooding viewer ---------------------------------------------------------------------

struct FloodFigures {
    std::optional<double> peakMegabytes;
    double megabytesPerSecond = 0;  // what the host took in
    std::optional<std::string> problem;
};

using PairingKey = std::function<std::optional<Bytes>(const std::string& hostID)>;

// Completes the handshake as the signed-in viewer, asks for no session, and sends text messages
// of 64 KiB for kFloodSeconds as fast as the link takes them (without a session the host only
// decrypts and decodes them).
FloodFigures flood(HostProcess& host, const QueuePtr& queue, ByteLinkPtr link, const std::string& deviceID,
                   const PairingKey& pairingKey) {
    FloodFigures figures;
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;
        std::optional<std::string> closed;
    };
    auto shared = std::make_shared<Shared>();
    auto channel = SecureChannel::make(SecureChannel::Role::viewer, std::move(link), queue);
    channel->localViewerHello = ViewerHello{kProtocolVersion, deviceID, "brivel-bench", {}};
    channel->lookupPSK = pairingKey;
    channel->onReady = [shared](const SecureChannel::Ptr&) {
        std::lock_guard lock(shared->mutex);
        shared->ready = true;
        shared->changed.notify_all();
    };
    channel->onClose = [shared](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
        std::lock_guard lock(shared->mutex);
        shared->closed = reason.value_or("no reason");
        shared->changed.notify_all();
    };
    channel->start();
    {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait_for(lock, std::chrono::seconds(12), [&] { return shared->ready || shared->closed; });
        if (!shared->ready) {
            figures.problem = shared->closed ? "the host closed the channel: " + *shared->closed
                                             : std::string("no handshake within 12 s");
            channel->close(std::nullopt);
            return figures;
        }
    }

    const ControlMessage message{ControlMessage::Text{std::string(kRecordText, 'm')}};
    std::size_t handed = 0;
    PeakSampler sampler(host);
    const double start = monotonicSeconds(), end = start + kFloodSeconds;
    while (monotonicSeconds() < end) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->closed) break;
        }
        if (channel->pendingBytes() > kFloodAhead) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        channel->send(message);
        handed += kRecordText;
    }
    const double elapsed = monotonicSeconds() - start;
    figures.megabytesPerSecond = double(handed - std::min(handed, channel->pendingBytes())) / 1e6 / elapsed;
    figures.peakMegabytes = sampler.stop();
    {
        std::lock_guard lock(shared->mutex);
        if (shared->closed) figures.problem = "the channel closed during the flood: " + *shared->closed;
    }
    channel->close(std::nullopt);
    pause(2);  // the host lets go of the channel
    return figures;
}

// ---- the run ------------------------------------------------------------------------------------

struct Run {
    std::optional<double> idleMegabytes;
    SilentFigures silent;
    FloodFigures lanFlood, usbFlood;
    std::string hostEnd;
    std::vector<std::string> failures;
};

void printAgainstIdle(const char* what, const std::optional<double>& megabytes, const std::optional<double>& idle) {
    if (!megabytes || !idle) {
        std::printf("%s: not measured\n", what);
        return;
    }
    const double target = *idle + kTargetAboveIdle;
    std::printf("%s: %.1f MB = idle %+.1f MB (target < idle + %.0f MB = %.1f MB: %s)\n", what, *megabytes,
                *megabytes - *idle, kTargetAboveIdle, target, verdict(*megabytes < target));
}

void report(const Run& run) {
    std::printf("Host memory under misbehaving peers, over loopback; highest resident figure of each phase\n");
    if (run.idleMegabytes)
        std::printf("1. Idle and signed in (reference): %.1f MB\n", *run.idleMegabytes);
    else
        std::printf("1. Idle and signed in: not measured\n");
    char what[128];
    std::snprintf(what, sizeof what, "2. %d silent TCP connections to the LAN listener (%d connected)",
                  kIdleConnections, run.silent.connected);
    printAgainstIdle(what, run.silent.peakMegabytes, run.idleMegabytes);
    if (run.silent.afterMegabytes) std::printf("   once they closed: %.1f MB\n", *run.silent.afterMegabytes);
    std::snprintf(what, sizeof what, "3. A viewer flooding its channel over the LAN for %.0f s", kFloodSeconds);
    printAgainstIdle(what, run.lanFlood.peakMegabytes, run.idleMegabytes);
    if (run.lanFlood.peakMegabytes)
        std::printf("   the host took in %.0f MB/s\n", run.lanFlood.megabytesPerSecond);
    std::snprintf(what, sizeof what, "   A viewer flooding its channel over USB for %.0f s", kFloodSeconds);
    printAgainstIdle(what, run.usbFlood.peakMegabytes, run.idleMegabytes);
    if (run.usbFlood.peakMegabytes)
        std::printf("   the host took in %.0f MB/s\n", run.usbFlood.megabytesPerSecond);
    std::printf("Host ended: %s\n", run.hostEnd.c_str());
    for (const auto& failure : run.failures) std::printf("Could not measure: %s\n", failure.c_str());
}

Run measure(const std::string& hostProgram, const std::string& hostLog, const std::string& usbmuxd,
            const std::string& deviceID, const PairingKey& pairingKey) {
    Run run;
    std::string error;
    auto host = HostProcess::spawn(hostProgram, hostLog, error, {"--usbmuxd", usbmuxd});
    if (!host) {
        run.failures.push_back(error);
        return run;
    }
    progress("host started (pid " + std::to_string(host->pid()) + "), log in " + hostLog);
    const auto port = waitUntilListening(*host, 20);
    if (!port) {
        run.failures.push_back("the host did not listen within 20 s (" + host->stop() + "; see " + hostLog + ")");
        return run;
    }
    pause(5);  // past start-up: the first account refresh, permission checks and connection attempts
    run.idleMegabytes = host->residentMegabytes();

    progress(std::to_string(kIdleConnections) + " silent connections for " + std::to_string(int(kIdleHoldSeconds)) +
             " s");
    run.silent = silentConnections(*host, *port);
    if (run.silent.connected < kIdleConnections)
        run.failures.push_back("only " + std::to_string(run.silent.connected) + " of the silent connections connected");

    QueuePtr queue = tools::makeViewerQueue();
    progress("flooding over the LAN for " + std::to_string(int(kFloodSeconds)) + " s");
    auto lan = tools::connectLan(queue, "127.0.0.1", *port);
    if (auto* problem = std::get_if<std::string>(&lan))
        run.lanFlood.problem = *problem;
    else
        run.lanFlood = flood(*host, queue, std::get<ByteLinkPtr>(lan), deviceID, pairingKey);
    if (run.lanFlood.problem) run.failures.push_back("LAN flood: " + *run.lanFlood.problem);

    progress("flooding over USB for " + std::to_string(int(kFloodSeconds)) + " s");
    auto usb = tools::connectUsbmux(usbmuxd + ".devices", kUsbDevice, kUsbDevicePort);
    if (auto* problem = std::get_if<std::string>(&usb))
        run.usbFlood.problem = *problem;
    else
        run.usbFlood = flood(*host, queue, std::get<ByteLinkPtr>(usb), deviceID, pairingKey);
    if (run.usbFlood.problem) run.failures.push_back("USB flood: " + *run.usbFlood.problem);

    run.hostEnd = host->stop();
    return run;
}

}  // namespace
}  // namespace brivel::bench

int main(int argc, char** argv) {
    using namespace brivel;
    using namespace brivel::bench;
    if (argc != 4) {
        std::fprintf(stderr, "Usage: LinkMemoryBench HOST_PROGRAM HOST_LOG USBMUXD_SOCKET\n");
        return 2;
    }
    raiseOwnOpenFileLimit();
    const auto origin = environment("BRIVEL_ACCOUNT_ORIGIN"), token = environment("BRIVEL_VIEWER_TOKEN"),
               deviceID = environment("BRIVEL_VIEWER_ID"), key = environment("BRIVEL_VIEWER_PRIVATE_KEY"),
               hostID = environment("BRIVEL_HOST_ID");
    if (!origin || !token || !deviceID || !key || !hostID) {
        progress("needs the dev stack's BRIVEL_ACCOUNT_ORIGIN, BRIVEL_VIEWER_TOKEN, BRIVEL_VIEWER_ID, "
                 "BRIVEL_VIEWER_PRIVATE_KEY and BRIVEL_HOST_ID (scripts/bench sets them)");
        return 1;
    }
    auto privateKey = base64Decode(*key);
    if (!privateKey || privateKey->size() != 32) {
        progress("the viewer's private key is not Base64 of 32 bytes");
        return 1;
    }
    const tools::ViewerIdentity identity{*deviceID, *privateKey, *token};
    auto fetched = tools::fetchAccount(*origin, identity.token);
    if (auto* problem = std::get_if<std::string>(&fetched)) {
        progress(*problem);
        return 1;
    }
    const auto account = std::get<AccountSnapshot>(fetched);
    PairingKey pairingKey = [account, identity](const std::string& id) {
        return tools::pairingKeyFor(account, identity, id);
    };
    if (!pairingKey(*hostID)) {
        progress("no usable host " + *hostID + " on the account");
        return 1;
    }
    const auto run = measure(argv[1], argv[2], argv[3], *deviceID, pairingKey);
    report(run);
    return run.failures.empty() ? 0 : 1;
}
