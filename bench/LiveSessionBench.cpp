// A live session end to end: the real brivel-host as a child process (signed in by the dev
// stack), a viewer in this process on the viewer_peer library over loopback LAN, and the
// benchmark drawing on the X display the host captures (1920x1080). It measures
//   1. glass-to-glass latency: a colour flip on the display to the decoded frame showing it;
//   2. the host's resident memory idle (signed in, no session), with one session streaming, and
//      what each ended session leaves behind;
//   3. the host's CPU time per minute of a still screen with the session live;
//   4. frames per second delivered to the viewer while the screen scrolls every 16 ms;
//   5. four sessions at once, from four viewer devices, while the screen scrolls: each one's
//      frame rate against the single session's, and what each extra session costs in memory;
//   6. the relay path: frames per second through the dev stack's loopback relay while the whole
//      screen shows fresh noise at every step, against the same drawing over the LAN, and the
//      host's CPU per megabit it sends each way;
// each with its target ("meets" or "MISSES") and a reference from the same run.
//
// Usage: LiveSessionBench HOST_PROGRAM HOST_LOG
// Needs DISPLAY, the session bus of the keyring the host was signed into, and the dev stack's
// values in the environment (BRIVEL_ACCOUNT_ORIGIN, BRIVEL_RELAY_URL, BRIVEL_VIEWER_TOKEN,
// BRIVEL_VIEWER_ID, BRIVEL_VIEWER_PRIVATE_KEY, BRIVEL_HOST_ID, and BRIVEL_VIEWER_N_ID, _TOKEN
// and _PRIVATE_KEY of the further viewer devices 2 to 4); scripts/bench provides all of them.
// The host reaches the relay at the address it was built with: scripts/bench builds one whose
// relay is the dev stack's. A figure that
// misses its target is reported and still exits 0; exits 1 when any figure could not be measured.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live/Figures.hpp"
#include "base/Queue.hpp"
#include "live/BenchViewer.hpp"
#include "live/HostProcess.hpp"
#include "live/ScreenPainter.hpp"

namespace brivel::bench {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kLatencySamples = 100;
constexpr double kLatencyTimeout = 1.0;       // a flip not seen by then is lost
constexpr double kIdleSeconds = 10;           // the host's own idle CPU, for reference
constexpr double kScrollSeconds = 5, kScrollWarmUp = 1;
constexpr double kScrollInterval = 0.016;
constexpr int kScrollStep = 8;                // pixels per step: a brisk, smooth scroll
constexpr double kRefinementSettle = 1.5;     // the still-screen re-encodes end well within this
constexpr double kStillSeconds = 15;
constexpr int kViewers = 4;
// The noise windows: long enough a warm-up for the rate control to settle after the start.
constexpr double kNoiseSeconds = 6, kNoiseWarmUp = 3;
constexpr double kNoiseInterval = 0.016;      // 62.5 new pictures a second, above the capture's 60
constexpr std::uint32_t kNoiseSeed = 1080;    // both windows draw the same pictures in the same order
// The flipped rectangle and its two colours, far apart in every component of the picture.
constexpr int kFlipX = kWidth / 4, kFlipY = kHeight / 4, kFlipWidth = kWidth / 2, kFlipHeight = kHeight / 2;
constexpr std::uint32_t kFlipColours[2] = {0xd02828, 0x2050e0};

void progress(const std::string& text) {
    std::fprintf(stderr, "live_session_bench: %s\n", text.c_str());
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// ---- the host -----------------------------------------------------------------------------

std::optional<std::uint16_t> waitUntilListening(HostProcess& host, double timeoutSeconds) {
    const double until = monotonicSeconds() + timeoutSeconds;
    while (monotonicSeconds() < until && host.running()) {
        if (auto port = host.listeningPort()) return port;
        pause(0.1);
    }
    return std::nullopt;
}

// CPU seconds per minute by thread name.
using ThreadShares = std::map<std::string, double>;

// CPU seconds the host spends per minute over the next `seconds`; with `threads`, also each
// thread's share (threads that began or ended meanwhile count from zero or not at all).
std::optional<double> cpuPerMinute(HostProcess& host, double seconds, ThreadShares* threads = nullptr) {
    const auto before = host.cpuSeconds();
    const auto threadsBefore = host.threadCpuSeconds();
    const double start = monotonicSeconds();
    pause(seconds);
    const auto after = host.cpuSeconds();
    const double elapsed = monotonicSeconds() - start;
    if (threads)
        for (const auto& [name, cpu] : host.threadCpuSeconds()) {
            const auto earlier = threadsBefore.find(name);
            (*threads)[name] = (cpu - (earlier == threadsBefore.end() ? 0 : earlier->second)) * 60 / elapsed;
        }
    if (!before || !after) return std::nullopt;
    return (*after - *before) * 60 / elapsed;
}

// ---- the viewer ---------------------------------------------------------------------------

// Viewer device `n` of the dev stack: 1 is its first, 2 and up the further ones.
std::optional<ViewerCredentials> credentialsFromEnvironment(int n = 1) {
    const std::string prefix = n == 1 ? "BRIVEL_VIEWER_" : "BRIVEL_VIEWER_" + std::to_string(n) + "_";
    auto origin = environment("BRIVEL_ACCOUNT_ORIGIN"), token = environment((prefix + "TOKEN").c_str()),
         device = environment((prefix + "ID").c_str()), key = environment((prefix + "PRIVATE_KEY").c_str()),
         host = environment("BRIVEL_HOST_ID");
    if (!origin || !token || !device || !key || !host) return std::nullopt;
    return ViewerCredentials{*origin, *token, *device, *key, *host};
}

// The host may listen a moment before its pairs are built: a refused handshake is tried again.
std::unique_ptr<BenchViewer> connectViewer(const ViewerCredentials& credentials, const BenchViewer::Route& route,
                                           int attempts = 5) {
    std::string problem;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt) pause(1);
        auto result = BenchViewer::connect(credentials, route, 0.5, 0.5);
        if (auto* viewer = std::get_if<std::unique_ptr<BenchViewer>>(&result)) return std::move(*viewer);
        problem = std::get<std::string>(result);
        progress("viewer: " + problem);
    }
    return nullptr;
}

// ---- 4. frames per second while scrolling ---------------------------------------------------

struct ScrollFigures {
    double deliveredFps = 0;
    std::optional<double> cpuPerMinute;  // the host's CPU seconds per minute meanwhile
    double drawnPerSecond = 0;
    // The most frames a capture at 60 per second could have shown of the steps as they were
    // drawn: a stalled X server leaves nothing new to capture, whatever the host does.
    double showablePerSecond = 0;
    double longestStepSeconds = 0;  // the X server's longest scroll step (copy + round trip)
};

// A capture ticking 60 times a second shows one frame per tick that follows at least one new
// step: the number of ticks with a step since the one before, averaged over the tick's phase.
double showablePerSecond(const std::vector<double>& stepTimes, double seconds) {
    constexpr double kCapturePeriod = 1.0 / 60;
    constexpr int kPhases = 8;
    if (stepTimes.empty()) return 0;
    double total = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
        const double origin = stepTimes.front() - kCapturePeriod * phase / kPhases;
        std::set<long> ticks;
        for (double drawnAt : stepTimes) ticks.insert(long(std::floor((drawnAt - origin) / kCapturePeriod)));
        total += double(ticks.size());
    }
    return total / kPhases / seconds;
}

// Scrolls for the warm-up and the measured seconds; the first viewer's figures, and each
// viewer's frames per second in `perViewerFps`.
ScrollFigures measureScrolling(ScreenPainter& painter, HostProcess& host, const std::vector<BenchViewer*>& viewers,
                               std::vector<double>* perViewerFps = nullptr) {
    using Clock = std::chrono::steady_clock;
    BenchViewer& viewer = *viewers.front();
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kScrollInterval));
    const double start = monotonicSeconds(), measureFrom = start + kScrollWarmUp, end = measureFrom + kScrollSeconds;
    std::optional<std::int64_t> framesAtStart;
    std::vector<std::int64_t> viewerFramesAtStart;
    std::optional<double> cpuAtStart;
    double measuredFrom = 0;
    std::vector<double> stepTimes;
    ScrollFigures figures;
    auto next = Clock::now();
    while (true) {
        const double now = monotonicSeconds();
        if (now >= end) break;
        if (!framesAtStart && now >= measureFrom) {
            framesAtStart = viewer.framesReceived();
            for (BenchViewer* each : viewers) viewerFramesAtStart.push_back(each->framesReceived());
            cpuAtStart = host.cpuSeconds();
            measuredFrom = now;
        }
        painter.scroll(kScrollStep);
        if (framesAtStart) {
            stepTimes.push_back(monotonicSeconds());
            figures.longestStepSeconds = std::max(figures.longestStepSeconds, stepTimes.back() - now);
        }
        next += interval;
        if (next < Clock::now()) next = Clock::now();  // late: keep the pace, skip the missed steps
        std::this_thread::sleep_until(next);
    }
    const double measured = monotonicSeconds() - measuredFrom;
    const auto cpuAtEnd = host.cpuSeconds();
    if (cpuAtStart && cpuAtEnd) figures.cpuPerMinute = (*cpuAtEnd - *cpuAtStart) * 60 / measured;
    figures.deliveredFps = double(viewer.framesReceived() - framesAtStart.value_or(0)) / measured;
    if (perViewerFps)
        for (size_t i = 0; i < viewers.size() && i < viewerFramesAtStart.size(); ++i)
            perViewerFps->push_back(double(viewers[i]->framesReceived() - viewerFramesAtStart[i]) / measured);
    figures.drawnPerSecond = double(stepTimes.size()) / measured;
    figures.showablePerSecond = showablePerSecond(stepTimes, measured);
    return figures;
}

// ---- 1. glass-to-glass latency --------------------------------------------------------------

struct LatencyFigures {
    std::vector<double> latencies;  // seconds
    int lost = 0;
    int slowDraws = 0;               // flips the X server took over 10 ms to draw
    double medianDrawSeconds = 0;    // fill + X round trip
    double medianDecodeSeconds = 0;  // the viewer's decode of one frame
    // Where each seen flip's time went: drawn to grabbed by the host (the capture's wake-up and
    // the X server's copy), grabbed to arrived at the viewer (colour conversion, encode, the
    // host's queue hops, socket writes and the viewer's read), and arrived to decoded.
    std::vector<double> toCapture, toViewer, toDecoded;
};

void flip(ScreenPainter& painter, int colour) {
    painter.fill(kFlipX, kFlipY, kFlipWidth, kFlipHeight, kFlipColours[colour]);
}

// What each flip colour looks like at the watched point once decoded, learnt by flipping twice.
std::optional<std::array<tools::PixelColour, 2>> learnColours(ScreenPainter& painter, BenchViewer& viewer) {
    std::array<std::optional<tools::PixelColour>, 2> seen;
    for (int round = 0; round < 4; ++round) {
        const std::int64_t before = viewer.changesSeen();
        flip(painter, round % 2);
        if (auto change = viewer.waitForChange(before, 2)) seen[size_t(round % 2)] = change->colour;
        pause(0.3);
    }
    if (!seen[0] || !seen[1] || seen[0]->distance(*seen[1]) < tools::PixelWatch::kDefaultThreshold) return std::nullopt;
    return std::array<tools::PixelColour, 2>{*seen[0], *seen[1]};
}

std::optional<LatencyFigures> measureLatency(ScreenPainter& painter, BenchViewer& viewer) {
    const auto colours = learnColours(painter, viewer);
    if (!colours) return std::nullopt;
    LatencyFigures figures;
    std::vector<double> drawTimes;
    viewer.takeDecodeTimes();
    // Random pauses, so the flips do not lock onto the capture's 60 Hz tick.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> gap(0.15, 0.35);
    for (int sample = 0; sample < kLatencySamples; ++sample) {
        pause(gap(random));
        const int colour = sample % 2;
        const std::int64_t before = viewer.changesSeen();
        const double drawStart = monotonicSeconds();
        flip(painter, colour);
        const double shown = monotonicSeconds();  // the X server has drawn it: it is on the glass
        drawTimes.push_back(shown - drawStart);
        if (shown - drawStart > 0.010) ++figures.slowDraws;
        const auto change = viewer.waitForChange(before, kLatencyTimeout);
        const bool right = change && change->colour.distance((*colours)[size_t(colour)]) <
                                         change->colour.distance((*colours)[size_t(1 - colour)]);
        if (!right) {
            ++figures.lost;
            continue;
        }
        figures.latencies.push_back(change->decodedAt - shown);
        figures.toCapture.push_back(change->capturedAt - shown);
        figures.toViewer.push_back(change->arrivedAt - change->capturedAt);
        figures.toDecoded.push_back(change->decodedAt - change->arrivedAt);
    }
    figures.medianDrawSeconds = median(drawTimes);
    figures.medianDecodeSeconds = median(viewer.takeDecodeTimes());
    return figures;
}

// ---- 6. the relay path --------------------------------------------------------------------

// One session's window of noise: what reached the viewer and what the host spent on it.
struct NoiseWindow {
    double fps = 0;
    double megabitsPerSecond = 0;  // encoded video at the viewer
    double megabits = 0;
    double seconds = 0;  // measured
    std::optional<double> hostCpuSeconds;
    double drawnPerSecond = 0;
    double medianDecodeSeconds = 0;  // the viewer's decode of one frame
    ThreadShares threads;            // the host's CPU seconds per minute by thread
    std::string format;
};

// Draws noise over the whole screen for the warm-up and the measured seconds, the same pictures
// in the same order whichever session watches.
NoiseWindow measureNoise(ScreenPainter& painter, HostProcess& host, BenchViewer& viewer) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kNoiseInterval));
    painter.noise(kNoiseSeed);
    const double start = monotonicSeconds(), measureFrom = start + kNoiseWarmUp, end = measureFrom + kNoiseSeconds;
    bool measuring = false;
    std::int64_t framesAtStart = 0, bytesAtStart = 0, steps = 0;
    std::optional<double> cpuAtStart;
    std::map<std::string, double> threadsAtStart;
    double measuredFrom = 0;
    auto next = Clock::now();
    while (true) {
        const double now = monotonicSeconds();
        if (now >= end) break;
        if (!measuring && now >= measureFrom) {
            measuring = true;
            framesAtStart = viewer.framesReceived();
            bytesAtStart = viewer.videoBytesReceived();
            cpuAtStart = host.cpuSeconds();
            threadsAtStart = host.threadCpuSeconds();
            viewer.takeDecodeTimes();
            measuredFrom = now;
        }
        painter.noise();
        if (measuring) ++steps;
        next += interval;
        if (next < Clock::now()) next = Clock::now();  // late: keep the pace, skip the missed steps
        std::this_thread::sleep_until(next);
    }
    const double measured = monotonicSeconds() - measuredFrom;
    const auto cpuAtEnd = host.cpuSeconds();
    NoiseWindow window;
    window.fps = double(viewer.framesReceived() - framesAtStart) / measured;
    window.megabits = double(viewer.videoBytesReceived() - bytesAtStart) * 8 / 1e6;
    window.megabitsPerSecond = window.megabits / measured;
    window.seconds = measured;
    if (cpuAtStart && cpuAtEnd) window.hostCpuSeconds = *cpuAtEnd - *cpuAtStart;
    for (const auto& [name, cpu] : host.threadCpuSeconds()) {
        const auto earlier = threadsAtStart.find(name);
        window.threads[name] = (cpu - (earlier == threadsAtStart.end() ? 0 : earlier->second)) * 60 / measured;
    }
    window.drawnPerSecond = double(steps) / measured;
    window.medianDecodeSeconds = median(viewer.takeDecodeTimes());
    window.format = viewer.videoFormat();
    return window;
}

struct RelayFigures {
    std::optional<NoiseWindow> lan, relay;
};

// The same noise over the LAN, then through the relay, one session at a time from the first
// viewer device; a window that could not be measured is missing and says why in `failures`.
RelayFigures relayPath(ScreenPainter& painter, HostProcess& host, const ViewerCredentials& credentials,
                       std::uint16_t port, std::vector<std::string>& failures) {
    RelayFigures figures;
    const auto relayURL = environment("BRIVEL_RELAY_URL");
    if (!relayURL) {
        failures.push_back("the relay path: no BRIVEL_RELAY_URL in the environment (the dev stack's relay)");
        return figures;
    }
    const auto window = [&](const BenchViewer::Route& route, const char* name, int attempts) -> std::optional<NoiseWindow> {
        progress(std::string("noise over the ") + name + " for " + std::to_string(int(kNoiseWarmUp + kNoiseSeconds)) +
                 " s");
        auto viewer = connectViewer(credentials, route, attempts);
        if (!viewer || !viewer->waitForPicture(10)) {
            failures.push_back(std::string("the relay path: no picture over the ") + name +
                               (std::holds_alternative<BenchViewer::Relay>(route)
                                    ? " (the host reaches the relay at the address it was built with: is it " +
                                          *relayURL + "?)"
                                    : ""));
            return std::nullopt;
        }
        auto measured = measureNoise(painter, host, *viewer);
        if (auto closed = viewer->closedReason())
            failures.push_back(std::string("the relay path: the session over the ") + name + " closed early: " + *closed);
        viewer->stop();
        viewer.reset();
        pause(2);  // the session's end runs on the host's queues
        return measured;
    };
    figures.lan = window(BenchViewer::Lan{port}, "LAN", 5);
    // Each try through the relay waits out a whole handshake: fewer of them.
    figures.relay = window(BenchViewer::Relay{*relayURL}, "relay", 2);
    return figures;
}

// ---- the run --------------------------------------------------------------------------------

struct ManyFigures {
    std::vector<double> fps;  // each session's frames per second while scrolling
    double megabytes = 0;     // the host's resident memory with all of them streaming
    std::optional<double> cpuPerMinute;
};

struct Run {
    std::optional<double> idleMegabytes, streamingMegabytes, endedMegabytes, peakMegabytes;
    std::optional<double> secondEndedMegabytes;  // after a second, short session: what each one leaves
    std::optional<double> idleCpuPerMinute, stillCpuPerMinute;
    ThreadShares idleThreads, stillThreads;
    std::int64_t framesWhileStill = 0;
    std::optional<ScrollFigures> scrolling;
    std::optional<ManyFigures> many;
    RelayFigures relay;
    std::optional<LatencyFigures> latency;
    std::string format;
    std::string hostEnd;
    std::string loadBefore, loadAfter;
    std::vector<std::string> failures;
};

void measureSession(ScreenPainter& painter, HostProcess& host, BenchViewer& viewer, Run& run) {
    progress("scrolling for " + std::to_string(int(kScrollWarmUp + kScrollSeconds)) + " s");
    run.scrolling = measureScrolling(painter, host, {&viewer});
    run.streamingMegabytes = host.residentMegabytes();
    run.format = viewer.videoFormat();

    progress("flipping colours " + std::to_string(kLatencySamples) + " times");
    run.latency = measureLatency(painter, viewer);
    if (!run.latency || run.latency->latencies.size() < kLatencySamples / 2)
        run.failures.push_back("glass-to-glass latency: the viewer saw too few of the colour flips");

    progress("still screen for " + std::to_string(int(kStillSeconds)) + " s");
    pause(kRefinementSettle);
    const std::int64_t framesBefore = viewer.framesReceived();
    run.stillCpuPerMinute = cpuPerMinute(host, kStillSeconds, &run.stillThreads);
    run.framesWhileStill = viewer.framesReceived() - framesBefore;
    if (auto closed = viewer.closedReason()) run.failures.push_back("the session closed early: " + *closed);
}

// Another session streaming a scroll for a few seconds, then ended: the memory it leaves.
std::optional<double> secondSession(ScreenPainter& painter, HostProcess& host, const ViewerCredentials& credentials,
                                    std::uint16_t port) {
    constexpr double kSeconds = 3;
    progress("a second session for " + std::to_string(int(kSeconds)) + " s");
    auto viewer = connectViewer(credentials, BenchViewer::Lan{port});
    if (!viewer || !viewer->waitForPicture(10)) return std::nullopt;
    const double end = monotonicSeconds() + kSeconds;
    while (monotonicSeconds() < end) {
        painter.scroll(kScrollStep);
        pause(kScrollInterval);
    }
    viewer->stop();
    viewer.reset();
    pause(2);
    return host.residentMegabytes();
}

// Four sessions at once, one from each viewer device, while the screen scrolls.
std::optional<ManyFigures> manySessions(ScreenPainter& painter, HostProcess& host, std::uint16_t port,
                                        std::vector<std::string>& failures) {
    progress(std::to_string(kViewers) + " sessions at once, scrolling for " +
             std::to_string(int(kScrollWarmUp + kScrollSeconds)) + " s");
    std::vector<std::unique_ptr<BenchViewer>> owned;
    std::vector<BenchViewer*> viewers;
    for (int n = 1; n <= kViewers; ++n) {
        const auto credentials = credentialsFromEnvironment(n);
        if (!credentials) {
            failures.push_back("several sessions: no viewer device " + std::to_string(n) +
                               " in the environment (brivel-devstack --more-viewers)");
            return std::nullopt;
        }
        auto viewer = connectViewer(*credentials, BenchViewer::Lan{port});
        if (!viewer || !viewer->waitForPicture(10)) {
            failures.push_back("several sessions: viewer " + std::to_string(n) + " got no picture");
            return std::nullopt;
        }
        viewers.push_back(viewer.get());
        owned.push_back(std::move(viewer));
    }
    ManyFigures figures;
    const auto scrolled = measureScrolling(painter, host, viewers, &figures.fps);
    figures.cpuPerMinute = scrolled.cpuPerMinute;
    figures.megabytes = host.residentMegabytes().value_or(0);
    for (size_t i = 0; i < owned.size(); ++i)
        if (auto closed = owned[i]->closedReason())
            failures.push_back("several sessions: session " + std::to_string(i + 1) + " closed early: " + *closed);
    for (auto& viewer : owned) viewer->stop();
    pause(2);
    return figures;
}

Run measure(const std::string& hostProgram, const std::string& hostLog, const ViewerCredentials& credentials,
            ScreenPainter& painter) {
    Run run;
    run.loadBefore = loadAverage();
    std::string error;
    auto host = HostProcess::spawn(hostProgram, hostLog, error);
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
    progress("host listening on port " + std::to_string(*port) + "; idle for " + std::to_string(int(kIdleSeconds)) + " s");
    pause(5);  // past start-up: the first account refresh, permission checks and connection attempts
    run.idleCpuPerMinute = cpuPerMinute(*host, kIdleSeconds, &run.idleThreads);
    run.idleMegabytes = host->residentMegabytes();

    if (auto viewer = connectViewer(credentials, BenchViewer::Lan{*port})) {
        if (viewer->waitForPicture(10))
            measureSession(painter, *host, *viewer, run);
        else
            run.failures.push_back("the viewer decoded no frame within 10 s");
        viewer->stop();
    } else {
        run.failures.push_back("the viewer could not start a session");
    }
    pause(2);  // the session's end runs on the host's queues
    run.endedMegabytes = host->residentMegabytes();
    run.secondEndedMegabytes = secondSession(painter, *host, credentials, *port);
    run.many = manySessions(painter, *host, *port, run.failures);
    run.relay = relayPath(painter, *host, credentials, *port, run.failures);
    run.peakMegabytes = host->peakResidentMegabytes();
    run.hostEnd = host->stop();
    run.loadAfter = loadAverage();
    return run;
}

// ---- the report -----------------------------------------------------------------------------

void printMemory(const char* what, const std::optional<double>& megabytes, double target) {
    if (!megabytes) {
        std::printf("%s: not measured\n", what);
        return;
    }
    std::printf("%s: %.1f MB (target < %.0f MB: %s; %.2f of the target)\n", what, *megabytes, target,
                verdict(*megabytes < target), *megabytes / target);
}

double share(const ThreadShares& threads, const std::string& name) {
    const auto found = threads.find(name);
    return found == threads.end() ? 0 : found->second;
}

// What the live session costs the main queue on a still screen, read as what the main thread
// spends beyond what it spends idle: the cursor watcher's 30 Hz position check and the status
// pill's 30 Hz pulse both run there, so threads cannot tell them apart (the session's other
// main-queue work is one snapshot a second). The cursor watcher's own thread sleeps on
// cursor-change events.
void printMainQueueShare(const Run& run) {
    constexpr const char* kCursorThread = "brivel.cursor";
    if (run.stillThreads.empty()) return;
    const double thread = share(run.stillThreads, kCursorThread);
    const double main = share(run.stillThreads, HostProcess::kMainThreadName),
                 mainIdle = share(run.idleThreads, HostProcess::kMainThreadName);
    const double session = std::max(0.0, main - mainIdle);
    std::printf("   main queue beyond idle (cursor position checks and the pill's pulse): %.3f s per minute, %.0f%% "
                "of the still-screen figure (%.3f s with the session, %.3f s idle); the cursor thread %.3f s\n",
                session, *run.stillCpuPerMinute > 0 ? session / *run.stillCpuPerMinute * 100 : 0.0, main, mainIdle,
                thread);
}

// The host's busiest threads in one window, each beside the same thread in a reference window.
void printBusiestThreads(const char* heading, const ThreadShares& threads, const ThreadShares& reference,
                         int decimals) {
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, cpu] : threads) busiest.emplace_back(cpu, name);
    std::sort(busiest.rbegin(), busiest.rend());
    std::printf("   %s:", heading);
    for (size_t i = 0; i < busiest.size() && i < 6; ++i) {
        if (i) std::printf(";");
        std::printf(" %s %.*f (%.*f)", busiest[i].second.c_str(), decimals, busiest[i].first, decimals,
                    share(reference, busiest[i].second));
    }
    std::printf("\n");
}

void printRelayPath(const RelayFigures& figures) {
    if (!figures.lan || !figures.relay) {
        std::printf("6. The relay path: not measured\n");
        return;
    }
    const auto& lan = *figures.lan;
    const auto& relay = *figures.relay;
    const double ratio = lan.fps > 0 ? relay.fps / lan.fps : 0;
    std::printf("6. The relay path, noise over the whole %dx%d screen at every step (%s over the LAN, %s through the "
                "relay): relay %.1f fps at %.2f Mbit/s against the LAN's %.1f fps at %.2f Mbit/s; relay / LAN = %.2f "
                "(target >= 0.90: %s)\n",
                kWidth, kHeight, lan.format.c_str(), relay.format.c_str(), relay.fps, relay.megabitsPerSecond, lan.fps,
                lan.megabitsPerSecond, ratio, verdict(lan.fps > 0 && ratio >= 0.9));
    const auto perMegabit = [](const NoiseWindow& window) {
        return window.hostCpuSeconds && window.megabits > 0 ? *window.hostCpuSeconds / window.megabits : 0.0;
    };
    std::printf("   host CPU per relayed megabit: %.4f s (%.2f s over the relay window / %.1f Mbit the viewer "
                "received); reference: %.4f s per megabit over the LAN (%.2f s / %.1f Mbit)\n",
                perMegabit(relay), relay.hostCpuSeconds.value_or(0), relay.megabits, perMegabit(lan),
                lan.hostCpuSeconds.value_or(0), lan.megabits);
    // The link's own work: sealing on the session queue, and the WebSocket's I/O thread.
    const auto transportPerMegabit = [](const NoiseWindow& window) {
        const double seconds = (share(window.threads, "brivel.net") + share(window.threads, "brivel.netio")) *
                               window.seconds / 60;
        return window.megabits > 0 ? seconds / window.megabits : 0.0;
    };
    std::printf("   of which the link (threads brivel.net and brivel.netio): %.5f s per relayed megabit; %.5f s per "
                "megabit over the LAN\n",
                transportPerMegabit(relay), transportPerMegabit(lan));
    std::printf("   bit rates: relay / LAN = %.2f (the frame rates compare at the same bit rate only near 1: each "
                "transport has its own ceiling)\n",
                lan.megabitsPerSecond > 0 ? relay.megabitsPerSecond / lan.megabitsPerSecond : 0.0);
    std::printf("   the benchmark drew %.1f (LAN) and %.1f (relay) noise pictures per second; the viewer decoded a "
                "frame in %.2f ms (LAN) and %.2f ms (relay), median\n",
                lan.drawnPerSecond, relay.drawnPerSecond, lan.medianDecodeSeconds * 1000,
                relay.medianDecodeSeconds * 1000);
    printBusiestThreads("host threads, CPU s per minute through the relay (over the LAN)", relay.threads, lan.threads, 1);
}

void report(const Run& run) {
    std::printf("Live session over loopback LAN, %dx%d screen, one view-mode session without sound%s; "
                "load average %s before, %s after (%u cores)\n",
                kWidth, kHeight, run.format.empty() ? "" : (", stream " + run.format).c_str(), run.loadBefore.c_str(),
                run.loadAfter.c_str(), std::thread::hardware_concurrency());

    if (run.latency && !run.latency->latencies.empty()) {
        const auto& l = *run.latency;
        const double p50 = median(l.latencies) * 1000, p95 = percentile(l.latencies, 0.95) * 1000;
        const double reference = (l.medianDrawSeconds + l.medianDecodeSeconds) * 1000;
        std::printf("1. Glass-to-glass latency (%zu flips seen, %d lost): median %.1f ms (target < 30 ms: %s), "
                    "p95 %.1f ms (target < 50 ms: %s)\n",
                    l.latencies.size(), l.lost, p50, verdict(p50 < 30), p95, verdict(p95 < 50));
        std::printf("   reference: X fill + round trip %.2f ms + viewer decode of one frame %.2f ms = %.2f ms; "
                    "median latency is %.1f x the reference; the X server took over 10 ms to draw %d flips\n",
                    l.medianDrawSeconds * 1000, l.medianDecodeSeconds * 1000, reference, p50 / reference, l.slowDraws);
        std::printf("   target median < 3 x the reference: %s; p95 / median = %.2f (target <= 2: %s)\n",
                    verdict(p50 < 3 * reference), p95 / p50, verdict(p95 <= 2 * p50));
        const auto stage = [](const char* what, const std::vector<double>& seconds) {
            std::printf("   %s: median %.2f ms, p95 %.2f ms\n", what, median(seconds) * 1000,
                        percentile(seconds, 0.95) * 1000);
        };
        stage("drawn -> grabbed by the host (capture wake-up, X copy)", l.toCapture);
        stage("grabbed -> at the viewer (conversion, encode, queue hops, socket)", l.toViewer);
        stage("at the viewer -> decoded", l.toDecoded);
    } else {
        std::printf("1. Glass-to-glass latency: not measured\n");
    }

    printMemory("2. Host memory, idle and signed in", run.idleMegabytes, 40);
    printMemory("   Host memory, one 1080p session streaming", run.streamingMegabytes, 150);
    if (run.streamingMegabytes)
        std::printf("   next target for one session, the whole host < 80 MB: %s (%.2f of it)\n",
                    verdict(*run.streamingMegabytes < 80), *run.streamingMegabytes / 80);
    if (run.endedMegabytes && run.secondEndedMegabytes && run.peakMegabytes)
        std::printf("   after the session ended: %.1f MB; after a second one: %.1f MB (%+.1f MB); peak over the run "
                    "(VmHWM): %.1f MB\n",
                    *run.endedMegabytes, *run.secondEndedMegabytes, *run.secondEndedMegabytes - *run.endedMegabytes,
                    *run.peakMegabytes);

    if (run.stillCpuPerMinute) {
        std::printf("3. Host CPU on a still screen with the session live: %.2f s per minute (target near zero, "
                    "< 1 s: %s); frames sent while still: %lld\n",
                    *run.stillCpuPerMinute, verdict(*run.stillCpuPerMinute < 1), static_cast<long long>(run.framesWhileStill));
        if (run.idleCpuPerMinute)
            std::printf("   reference: the same host idle without a session: %.2f s per minute\n", *run.idleCpuPerMinute);
        printMainQueueShare(run);
        if (!run.stillThreads.empty())
            printBusiestThreads("host threads, CPU s per minute on the still screen (idle without a session)",
                                run.stillThreads, run.idleThreads, 3);
    } else {
        std::printf("3. Host CPU on a still screen: not measured\n");
    }

    if (run.scrolling) {
        const auto& s = *run.scrolling;
        std::printf("4. Frames per second while scrolling: %.1f (target 60, met from 57: %s)\n", s.deliveredFps,
                    verdict(s.deliveredFps >= 57));
        std::printf("   reference: the benchmark drew %.1f scroll steps per second, of which a 60 fps capture could "
                    "show %.1f (longest X step %.0f ms); delivered / showable = %.2f\n",
                    s.drawnPerSecond, s.showablePerSecond, s.longestStepSeconds * 1000,
                    s.showablePerSecond > 0 ? s.deliveredFps / s.showablePerSecond : 0.0);
    } else {
        std::printf("4. Frames per second while scrolling: not measured\n");
    }
    if (run.many && run.scrolling && run.streamingMegabytes && run.idleMegabytes) {
        const auto& m = *run.many;
        const double one = run.scrolling->deliveredFps;
        const double slowest = m.fps.empty() ? 0 : *std::min_element(m.fps.begin(), m.fps.end());
        std::printf("5. %d sessions at once while scrolling (%u cores): frames per second", kViewers,
                    std::thread::hardware_concurrency());
        for (double fps : m.fps) std::printf(" %.1f", fps);
        std::printf("; the slowest keeps %.2f of one session's %.1f (target >= 0.90: %s)\n",
                    one > 0 ? slowest / one : 0.0, one, verdict(one > 0 && slowest >= 0.9 * one));
        const double first = *run.streamingMegabytes - *run.idleMegabytes;
        const double extra = (m.megabytes - *run.streamingMegabytes) / (kViewers - 1);
        std::printf("   memory: %.1f MB with all %d; each extra session %.1f MB over the first session's %.1f MB "
                    "over idle = %.2f of it (target <= 0.75: %s)\n",
                    m.megabytes, kViewers, extra, first, first > 0 ? extra / first : 0.0,
                    verdict(first > 0 && extra <= 0.75 * first));
        if (m.cpuPerMinute && run.scrolling->cpuPerMinute)
            std::printf("   host CPU: %.2f s per session-minute with %d sessions; reference: %.2f s per minute with "
                        "one session scrolling\n",
                        *m.cpuPerMinute / kViewers, kViewers, *run.scrolling->cpuPerMinute);
    } else {
        std::printf("5. Several sessions at once: not measured\n");
    }
    printRelayPath(run.relay);
    std::printf("Host ended: %s\n", run.hostEnd.c_str());
    for (const auto& failure : run.failures) std::printf("Could not measure: %s\n", failure.c_str());
}

}  // namespace
}  // namespace brivel::bench

int main(int argc, char** argv) {
    using namespace brivel::bench;
    if (argc != 3) {
        std::fprintf(stderr, "Usage: LiveSessionBench HOST_PROGRAM HOST_LOG\n");
        return 2;
    }
    const auto credentials = credentialsFromEnvironment();
    if (!credentials) {
        progress("needs the dev stack's BRIVEL_ACCOUNT_ORIGIN, BRIVEL_VIEWER_TOKEN, BRIVEL_VIEWER_ID, "
                 "BRIVEL_VIEWER_PRIVATE_KEY and BRIVEL_HOST_ID (scripts/bench sets them)");
        return 1;
    }
    ScreenPainter painter;
    std::string error;
    if (!painter.open(kWidth, kHeight, error)) {
        progress(error);
        return 1;
    }
    const Run run = measure(argv[1], argv[2], *credentials, painter);
    report(run);
    return run.failures.empty() ? 0 : 1;
}
