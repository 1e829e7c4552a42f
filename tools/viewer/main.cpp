// brivel-viewer: a command-line viewer peer. Connects to a host over the LAN, a relay or a
// usbmux tunnel, runs the viewer side of the secure channel, asks for the stream, prints its
// rate once a second, and records it (or watches one pixel for latency measurements).
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "viewer/PixelWatch.hpp"
#include "viewer/SessionRecorder.hpp"
#include "viewer/StreamStats.hpp"
#include "viewer/ViewerAccount.hpp"
#include "viewer/ViewerLinks.hpp"
#include "viewer/ViewerPeer.hpp"

namespace brivel::tools {
namespace {

// Printed by usage after any problem; each option named here has a matching entry in parse's
// option table.
constexpr const char* kUsage = R"(Usage: brivel-viewer TRANSPORT CREDENTIALS [OPTIONS]

Transport (one of):
  --lan HOST:PORT            the host's LAN listener
  --relay URL                a relay base URL (ws:// or wss://)
  --usbmux PATH --device ID  a usbmuxd socket and the device to tunnel to
       [--device-port PORT]  (default 47621)
Credentials (one of):
  --pair-id ID --psk HEX     the viewer's pairing id and the 32-byte pairing key
  --account ORIGIN --token TOKEN --device-id ID --private-key BASE64 [--host-id ID]
                             a signed-in viewer device; the pairing key is derived from the
                             host's public key on the account (the only Mac unless --host-id)
Session:
  --mode view|control        (default view)
  --audio                    ask for sound as well
  --display ID               the display to capture (default: the host's main display)
  --duration SECONDS         then send stop (default 10)
  --name NAME                the viewer's name (default "brivel-viewer")
Output:
  --record FILE              .mkv or .mp4; video and audio, as sent (no re-encode)
  --latency X,Y              decode every frame and report colour changes at that point,
                             given as fractions of the picture (0.5,0.5 is the centre)
)";

// Everything parse accepts. An unset optional means the option was not given, and the checks at
// the end of parse decide which groups must be filled together.
struct Arguments {
    std::optional<std::string> lanHost;
    std::uint16_t lanPort = 0;
    std::optional<std::string> relayURL;
    std::optional<std::string> usbmuxPath;
    std::uint32_t device = 0;
    // Used only with --usbmux, as the port on the device that the tunnel reaches.
    std::uint16_t devicePort = 47621;

    std::optional<std::string> pairID;
    std::optional<Bytes> psk;
    std::optional<std::string> accountOrigin, token, deviceID, privateKey, hostID;

    SessionMode mode = SessionMode::view;
    bool audio = false;
    std::optional<std::uint32_t> display;
    double duration = 10;
    std::string name = "brivel-viewer";
    std::optional<std::string> recordPath;
    std::optional<std::pair<double, double>> latencyPoint;
};

// Exits with status 2, which keeps a command-line mistake apart from a failed session (run returns
// 1); an empty problem prints only the usage text.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "brivel-viewer: " << problem << "\n\n";
    std::cerr << kUsage;
    std::exit(2);
}

// Reads a whole decimal argument no larger than max, or exits through usage. errno catches
// overflow, end == text catches an empty or non-numeric start, and *end catches trailing
// characters. For example, "8080x" stops at 'x' and fails, and "70000" as a port exceeds 65535 and
// fails.
unsigned long number(const char* text, const char* what, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || value > max) usage(std::string("bad ") + what + ": " + text);
    return value;
}

Arguments parse(int argc, char** argv) {
    // Option codes start at 1000 so they cannot collide with any single-character value
    // getopt_long returns, such as '?' for an unknown option.
    enum { lan = 1000, relay, usbmux, device, devicePort, pairID, psk, account, token, deviceID, privateKey,
           hostID, mode, audio, display, duration, name, record, latency, help };
    static const option options[] = {
        {"lan", required_argument, nullptr, lan}, {"relay", required_argument, nullptr, relay},
        {"usbmux", required_argument, nullptr, usbmux}, {"device", required_argument, nullptr, device},
        {"device-port", required_argument, nullptr, devicePort}, {"pair-id", required_argument, nullptr, pairID},
        {"psk", required_argument, nullptr, psk}, {"account", required_argument, nullptr, account},
        {"token", required_argument, nullptr, token}, {"device-id", required_argument, nullptr, deviceID},
        {"private-key", required_argument, nullptr, privateKey}, {"host-id", required_argument, nullptr, hostID},
        {"mode", required_argument, nullptr, mode}, {"audio", no_argument, nullptr, audio},
        {"display", required_argument, nullptr, display}, {"duration", required_argument, nullptr, duration},
        {"name", required_argument, nullptr, name}, {"record", required_argument, nullptr, record},
        {"latency", required_argument, nullptr, latency}, {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0}};
    Arguments a;
    int option;
    // An empty short-option string means only long options are accepted; anything else falls to
    // the default case.
    while ((option = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        const std::string value = optarg ? optarg : "";
        switch (option) {
            case lan: {
                // Splits at the last colon so an IPv6 address keeps its own colons: "[::1]:8080"
                // gives "[::1]", whose brackets are then removed to leave "::1", and port 8080.
                const auto colon = value.rfind(':');
                if (colon == std::string::npos) usage("--lan needs HOST:PORT");
                a.lanHost = value.substr(0, colon);
                if (a.lanHost->size() > 2 && a.lanHost->front() == '[') a.lanHost = a.lanHost->substr(1, a.lanHost->size() - 2);
                a.lanPort = std::uint16_t(number(value.c_str() + colon + 1, "port", 65535));
                break;
            }
            case relay: a.relayURL = value; break;
            case usbmux: a.usbmuxPath = value; break;
            case device: a.device = std::uint32_t(number(optarg, "device id", UINT32_MAX)); break;
            case devicePort: a.devicePort = std::uint16_t(number(optarg, "device port", 65535)); break;
            case pairID: a.pairID = value; break;
            case psk:
                // fromHex must yield exactly 32 bytes, which is 64 hex digits; anything else fails
                // here rather than at the handshake.
                a.psk = fromHex(value);
                if (!a.psk || a.psk->size() != 32) usage("--psk needs 64 hex digits");
                break;
            case account: a.accountOrigin = value; break;
            case token: a.token = value; break;
            case deviceID: a.deviceID = value; break;
            case privateKey: a.privateKey = value; break;
            case hostID: a.hostID = value; break;
            case mode: {
                auto parsed = sessionModeFromRaw(value);
                if (!parsed) usage("--mode is view or control");
                a.mode = *parsed;
                break;
            }
            case audio: a.audio = true; break;
            case display: a.display = std::uint32_t(number(optarg, "display id", UINT32_MAX)); break;
            case duration: {
                char* end = nullptr;
                a.duration = std::strtod(optarg, &end);
                // The negated comparison also rejects NaN, since NaN > 0 is false.
                if (end == optarg || *end || !(a.duration > 0)) usage("--duration needs a positive number");
                break;
            }
            case name: a.name = value; break;
            case record: a.recordPath = value; break;
            case latency: {
                double x = 0, y = 0;
                // Both fractions must parse and lie in [0, 1]; "0.5,0.5" is the centre of the
                // picture.
                if (std::sscanf(optarg, "%lf,%lf", &x, &y) != 2 || x < 0 || x > 1 || y < 0 || y > 1)
                    usage("--latency needs X,Y between 0 and 1");
                a.latencyPoint = {x, y};
                break;
            }
            case help: usage("");
            default: usage("");
        }
    }
    if (optind < argc) usage(std::string("unexpected argument ") + argv[optind]);
    // Counts the transports given, so giving none or two of them fails here.
    if (int(bool(a.lanHost)) + int(bool(a.relayURL)) + int(bool(a.usbmuxPath)) != 1)
        usage("give exactly one of --lan, --relay and --usbmux");
    // The two credential groups exclude each other: if direct equals viaAccount, then either both
    // kinds or neither were given.
    const bool direct = a.pairID || a.psk;
    const bool viaAccount = a.accountOrigin || a.token || a.deviceID || a.privateKey;
    if (direct == viaAccount) usage("give either --pair-id with --psk, or the account credentials");
    if (direct && !(a.pairID && a.psk)) usage("--pair-id and --psk go together");
    if (viaAccount && !(a.accountOrigin && a.token && a.deviceID && a.privateKey))
        usage("account credentials need --account, --token, --device-id and --private-key");
    return a;
}

// Set only by the SIGINT and SIGTERM handlers. run's wait loop polls it, since nothing notifies
// the condition variable when it changes.
std::atomic<bool> interrupted{false};

// Where the pairing key comes from: given, or derived from the account.
struct KeySource {
    std::string pairID;
    // Answers the channel's lookup by host id; with a given key it ignores the id and returns that
    // key.
    std::function<std::optional<Bytes>(const std::string& hostID)> lookup;
    std::optional<Bytes> relayKey;  // the key used up front to find the relay room
};

// Returns nothing after printing the reason to stderr. The direct path needs no network. The
// account path decodes the private key, fetches the account once, and captures copies of the
// snapshot and identity in the lookup, so later handshakes need no fetch.
std::optional<KeySource> keySource(const Arguments& a) {
    if (a.psk) return KeySource{*a.pairID, [key = *a.psk](const std::string&) { return std::optional<Bytes>(key); }, a.psk};
    auto privateKey = base64Decode(*a.privateKey);
    if (!privateKey || privateKey->size() != 32) {
        std::cerr << "brivel-viewer: --private-key needs Base64 of 32 bytes\n";
        return std::nullopt;
    }
    ViewerIdentity viewer{*a.deviceID, *privateKey, *a.token};
    auto fetched = fetchAccount(*a.accountOrigin, viewer.token);
    if (auto* problem = std::get_if<std::string>(&fetched)) {
        std::cerr << "brivel-viewer: " << *problem << "\n";
        return std::nullopt;
    }
    const auto account = std::get<AccountSnapshot>(fetched);
    KeySource source{viewer.deviceID,
                     [account, viewer](const std::string& hostID) { return pairingKeyFor(account, viewer, hostID); },
                     std::nullopt};
    // A relay room is named by the pairing key, and that key must be known before any host hello
    // arrives, so the host is picked from the account now; LAN and USB wait for the hello's id.
    if (a.relayURL) {
        auto host = findHost(account, a.hostID);
        if (!host) {
            std::cerr << "brivel-viewer: " << (a.hostID ? "no device " + *a.hostID + " on the account"
                                                         : std::string("name the host with --host-id (no single Mac on the account)"))
                      << "\n";
            return std::nullopt;
        }
        source.relayKey = pairingKeyWith(viewer, *host);
        if (!source.relayKey) {
            std::cerr << "brivel-viewer: the host's public key on the account is unusable\n";
            return std::nullopt;
        }
        std::cout << "Host on the account: " << host->name << " (" << host->id << ")\n";
    }
    return source;
}

// The session's state as the main thread waits on it.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::optional<std::string> reason;
    // Set in onReady without a notify; the main thread reads it only after the wait loop.
    bool ready = false;
};

int run(const Arguments& a) {
    auto source = keySource(a);
    if (!source) return 1;
    // The one serial queue for the link, channel, ticker, recorder and summary; the LAN connect
    // needs it to be an AsioQueue.
    QueuePtr queue = makeViewerQueue();

    TransportKind transport = TransportKind::lan;
    LinkOrError link;
    if (a.lanHost) {
        link = connectLan(queue, *a.lanHost, a.lanPort);
    } else if (a.relayURL) {
        transport = TransportKind::relay;
        // relayKey is filled on both credential paths whenever --relay was given: either the PSK
        // itself or the key derived in keySource.
        link = relayLink(*a.relayURL, *source->relayKey);
    } else {
        transport = TransportKind::usb;
        link = connectUsbmux(*a.usbmuxPath, a.device, a.devicePort);
    }
    if (auto* problem = std::get_if<std::string>(&link)) {
        std::cerr << "brivel-viewer: " << *problem << "\n";
        return 1;
    }

    // The transport kind is sent to the host in start, alongside the mode, the display and whether
    // audio is wanted.
    ControlMessage::Start start{a.mode, a.display, transport, a.audio};
    auto peer = ViewerPeer::make({source->pairID, a.name, source->lookup, start}, queue);
    auto progress = std::make_shared<Progress>();
    // Touched on the viewer queue only, until the queue has been drained at the end.
    auto stats = std::make_shared<StreamStats>(monotonicSeconds());
    std::shared_ptr<SessionRecorder> recorder;
    if (a.recordPath) recorder = std::make_shared<SessionRecorder>(*a.recordPath, a.audio);
    std::shared_ptr<PixelWatch> watch;
    if (a.latencyPoint) watch = std::make_shared<PixelWatch>(a.latencyPoint->first, a.latencyPoint->second);

    peer->onReady = [progress, transport](const HostHello& hello) {
        std::cout << "Connected to " << hello.hostName << " (" << hello.hostID << ") over " << label(transport)
                  << std::endl;
        std::lock_guard lock(progress->mutex);
        progress->ready = true;
    };
    peer->onMessage = [recorder, watch](const ControlMessage& message) {
        if (const auto* video = message.as<ControlMessage::Video>()) {
            std::cout << "Video: " << rawValue(video->config.codec) << " " << video->config.width << "x"
                      << video->config.height << std::endl;
            if (recorder) recorder->setVideoConfig(video->config);
            if (watch) watch->setConfig(video->config);
        } else if (const auto* audio = message.as<ControlMessage::AudioConfig>()) {
            std::cout << "Audio: AAC " << audio->config.sampleRate << " Hz, " << audio->config.channels
                      << " channel(s)" << std::endl;
            if (recorder) recorder->setAudioConfig(audio->config);
        } else if (const auto* info = message.as<ControlMessage::HostInfo>()) {
            std::cout << "Host " << info->name << ": " << info->displays.size() << " display(s), showing "
                      << info->activeDisplay << std::endl;
        } else if (const auto* state = message.as<ControlMessage::ControlState>()) {
            std::cout << "Mode: " << rawValue(state->mode) << std::endl;
        } else if (const auto* notice = message.as<ControlMessage::Notice>()) {
            std::cout << "Notice: " << notice->text << std::endl;
        } else if (const auto* ended = message.as<ControlMessage::Ended>()) {
            std::cout << "Ended by the host: " << ended->reason << std::endl;
        }
    };
    // Every frame counts toward the stats and the recording. With --latency each frame is also fed
    // to the watch, which reports only when the colour at the point differs. pts is divided by 1e6
    // for printing, so 1500000 prints 1.500000.
    peer->onVideo = [stats, recorder, watch, point = a.latencyPoint](const VideoFrame& frame) {
        stats->addVideo(frame.data.size(), frame.keyframe);
        if (recorder) recorder->addVideo(frame);
        if (!watch) return;
        if (auto change = watch->feed(frame)) {
            std::printf("Colour at %.3f,%.3f: %s -> %s, frame %lld, pts %.6f s, decoded at %.6f s (monotonic)\n",
                        point->first, point->second, change->before.hex().c_str(), change->after.hex().c_str(),
                        static_cast<long long>(change->frameIndex), double(change->pts) / 1e6, monotonicSeconds());
            // printf output may be buffered when stdout is a pipe; flushing puts each line out as
            // soon as the change is found.
            std::fflush(stdout);
        }
    };
    peer->onAudio = [stats, recorder](const AudioPacket& packet) {
        stats->addAudio(packet.data.size());
        if (recorder) recorder->addAudio(packet);
    };
    // The only place that notifies changed, which ends the wait below before the deadline.
    peer->onClosed = [progress](const std::optional<std::string>& reason) {
        std::lock_guard lock(progress->mutex);
        progress->closed = true;
        progress->reason = reason;
        progress->changed.notify_all();
    };

    // Prints the rate once a second on the queue; it is cancelled before finish so no tick lands
    // after the session ends.
    Cancelable ticker = queue->every(1.0, [stats] { std::cout << stats->tick(monotonicSeconds()) << std::endl; });
    peer->connect(std::get<ByteLinkPtr>(link));

    // A fractional duration works: 2.5 gives a deadline 2.5 s from now.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(a.duration);
    {
        std::unique_lock lock(progress->mutex);
        // Polls every 100 ms because neither an interrupt nor the deadline passing notifies
        // anything; only a close wakes it early.
        while (!progress->closed && !interrupted && std::chrono::steady_clock::now() < deadline)
            progress->changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    ticker.cancel();

    bool wasReady = false, closedEarly = false;
    {
        std::lock_guard lock(progress->mutex);
        wasReady = progress->ready;
        closedEarly = progress->closed;
    }
    // finish sends stop and closes; when the channel has already closed there is nothing to stop.
    if (!closedEarly) peer->finish();

    // Everything below reads what the queue wrote: finish on the queue and wait for it.
    std::promise<void> drained;
    // Captures locals by reference; the wait on drained below keeps them alive until the task has
    // run.
    queue->async([&] {
        std::cout << "Summary: " << stats->summary(monotonicSeconds()) << std::endl;
        if (recorder) {
            const bool written = recorder->finish();
            const auto& totals = recorder->totals();
            if (written) {
                std::cout << "Recorded " << totals.videoFrames << " frames and " << totals.audioPackets
                          << " audio packets to " << recorder->path() << std::endl;
            } else {
                std::cout << "Nothing recorded" << (recorder->failure() ? ": " + *recorder->failure() : std::string())
                          << std::endl;
            }
        }
        drained.set_value();
    });
    drained.get_future().wait();

    std::optional<std::string> reason;
    {
        std::lock_guard lock(progress->mutex);
        reason = progress->reason;
    }
    // A close before the deadline is reported, and with no reason from the channel it is put down
    // to the host.
    if (closedEarly) std::cout << "Channel closed: " << reason.value_or("by the host") << std::endl;
    // Exit status is 1 when the handshake never completed, or when a requested recording got no
    // video frame.
    if (!wasReady) return 1;
    if (recorder && recorder->totals().videoFrames == 0) return 1;
    return 0;
}

}  // namespace
}  // namespace brivel::tools

int main(int argc, char** argv) {
    // Parsing exits with status 2 on any bad argument, before handlers are installed or anything
    // connects.
    const auto arguments = brivel::tools::parse(argc, argv);
    // The handlers only set the flag; run notices it within 100 ms and still ends with finish.
    std::signal(SIGINT, [](int) { brivel::tools::interrupted = true; });
    std::signal(SIGTERM, [](int) { brivel::tools::interrupted = true; });
    // Ignored so that a write to a socket the peer has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    return brivel::tools::run(arguments);
}
