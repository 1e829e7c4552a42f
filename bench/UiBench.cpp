// What the main window costs the program: the real brivel-host as a child process on the test X
// server, signed in by the dev stack, so that it opens its window at launch. It measures
//   1. the time from starting the process to the window's first frame on the screen (the host
//      prints when its window swaps its first frame with BRIVEL_REPORT_FIRST_FRAME set), the
//      median of several starts, against the target "under 1 s";
//   2. the host's resident memory once it idles with its window open, against the same figure of
//      the host as it was before it had a window (the reference program), target "reference +
//      60 MB".
//
// Usage: UiBench HOST_PROGRAM REFERENCE_HOST_PROGRAM LOG_FOLDER
// Needs DISPLAY and the keyring the dev stack signed the host into (scripts/bench provides both).
// A figure that misses its target is reported and still exits 0; exits 1 when any figure could
// not be measured.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/Figures.hpp"
#include "live/HostProcess.hpp"

namespace brivel::bench {
namespace {

constexpr int kStarts = 5;
constexpr double kFirstFrameTarget = 1.0;    // seconds
constexpr double kTargetAboveReference = 60;  // MB
constexpr double kSettleSeconds = 8;          // idle before memory is read
constexpr double kFirstFrameWait = 30;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The monotonic time the host's log gives for its first frame, once it is there.
std::optional<double> firstFrameIn(const std::string& logPath) {
    std::ifstream in(logPath);
    std::string line;
    const std::string marker = "first frame swapped at monotonic ";
    while (std::getline(in, line)) {
        const auto at = line.find(marker);
        if (at != std::string::npos) return std::stod(line.substr(at + marker.size())) / 1e9;
    }
    return std::nullopt;
}

// Seconds from spawning the host to its window's first frame; nothing when it never drew.
std::optional<double> timeToFirstFrame(const std::string& program, const std::string& logPath,
                                       std::optional<double>& residentMegabytes) {
    setenv("BRIVEL_REPORT_FIRST_FRAME", "1", 1);
    std::string error;
    const double started = monotonicSeconds();
    auto host = HostProcess::spawn(program, logPath, error);
    unsetenv("BRIVEL_REPORT_FIRST_FRAME");
    if (!host) {
        std::fprintf(stderr, "ui_bench: %s\n", error.c_str());
        return std::nullopt;
    }
    std::optional<double> frame;
    while (!(frame = firstFrameIn(logPath)) && host->running() && monotonicSeconds() - started < kFirstFrameWait)
        pause(0.005);
    if (frame && residentMegabytes == std::nullopt) {
        pause(kSettleSeconds);
        residentMegabytes = host->residentMegabytes();
    }
    host->stop();
    if (!frame) return std::nullopt;
    return *frame - started;
}

std::optional<double> idleMegabytes(const std::string& program, const std::string& logPath) {
    std::string error;
    auto host = HostProcess::spawn(program, logPath, error);
    if (!host) {
        std::fprintf(stderr, "ui_bench: %s\n", error.c_str());
        return std::nullopt;
    }
    pause(kSettleSeconds);
    auto megabytes = host->running() ? host->residentMegabytes() : std::nullopt;
    host->stop();
    return megabytes;
}

}  // namespace
}  // namespace brivel::bench

int main(int argc, char** argv) {
    using namespace brivel::bench;
    if (argc != 4) {
        std::fprintf(stderr, "Usage: UiBench HOST_PROGRAM REFERENCE_HOST_PROGRAM LOG_FOLDER\n");
        return 2;
    }
    const std::string program = argv[1], reference = argv[2], logs = argv[3];
    std::vector<std::string> failures;

    std::vector<double> startTimes;
    std::optional<double> windowMegabytes;
    for (int i = 0; i < kStarts; ++i) {
        const auto seconds = timeToFirstFrame(program, logs + "/ui-host-" + std::to_string(i) + ".log", windowMegabytes);
        if (seconds) startTimes.push_back(*seconds);
    }
    if (startTimes.size() < kStarts) failures.push_back("the window did not draw at every start (see ui-host-*.log)");
    const auto referenceMegabytes = idleMegabytes(reference, logs + "/ui-reference-host.log");
    if (!referenceMegabytes) failures.push_back("the reference host's memory (see ui-reference-host.log)");
    if (!windowMegabytes) failures.push_back("the host's memory with its window open");

    std::printf("Main window of the host on the test X server, signed in; load average %s\n", loadAverage().c_str());
    if (!startTimes.empty()) {
        const double middle = median(startTimes);
        std::printf("Process start to first frame: median %.0f ms of %zu starts (slowest %.0f ms) "
                    "(target < %.0f ms: %s)\n",
                    middle * 1000, startTimes.size(), percentile(startTimes, 1.0) * 1000, kFirstFrameTarget * 1000,
                    verdict(middle < kFirstFrameTarget));
    } else {
        std::printf("Process start to first frame: not measured\n");
    }
    if (referenceMegabytes) std::printf("Idle host without a window (reference): %.1f MB\n", *referenceMegabytes);
    if (windowMegabytes && referenceMegabytes) {
        const double target = *referenceMegabytes + kTargetAboveReference;
        std::printf("Idle host with its window open: %.1f MB = reference %+.1f MB (target < reference + %.0f MB "
                    "= %.1f MB: %s)\n",
                    *windowMegabytes, *windowMegabytes - *referenceMegabytes, kTargetAboveReference, target,
                    verdict(*windowMegabytes < target));
    } else if (windowMegabytes) {
        std::printf("Idle host with its window open: %.1f MB (no reference)\n", *windowMegabytes);
    }
    for (const auto& failure : failures) std::printf("Could not measure: %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
