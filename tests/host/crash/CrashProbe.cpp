// A small program with the real crash handler, for the tests to crash in a child process:
//   crash_probe DIRECTORY MODE
// segv, abort, throw, overflow and thread-segv die the way they say; exit and return start crash
// reporting (with hang tracking on a main queue of their own) and end normally, with exit()
// while its threads run, or after letting it go and returning from main.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/Queue.hpp"
#include "host/crash/CrashReporting.hpp"

namespace probe {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The compiler cannot see through these, so the faults happen at run time as written.
int* volatile nowhere = nullptr;
volatile int depthLimit = -1;
// Crash reporting left running at exit(): held here, so it is not a leak.
brivel::CrashReporting* leftRunning = nullptr;

// A real fault, not the undefined-behaviour sanitizer's report of one.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void writeThroughNull() { *nowhere = 42; }

[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    if (depth == depthLimit) return frame[0];
    return recurse(depth + 1) + frame[0];
}

[[gnu::noinline]] void throwFailure() { throw Failure("the probe gave up"); }

}  // namespace probe

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: crash_probe DIRECTORY MODE\n", stderr);
        return 2;
    }
    const std::string mode = argv[2];
    brivel::CrashReporting::Options options;
    options.directory = argv[1];
    options.mainQueue = brivel::makeThreadQueue("probe.main");
    auto reporting = brivel::CrashReporting::start(options);

    if (mode == "segv") {
        probe::writeThroughNull();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "throw") {
        probe::throwFailure();
    } else if (mode == "overflow") {
        return probe::recurse(0);
    } else if (mode == "thread-segv") {
        std::thread([] { probe::writeThroughNull(); }).join();
    } else if (mode == "exit") {
        // Long enough for the hang checks and the module refresh to be running.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        probe::leftRunning = reporting.release();  // never torn down: exit() runs the static destructors under it
        std::exit(0);
    } else if (mode == "return") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        reporting.reset();
        return 0;
    }
    std::fprintf(stderr, "crash_probe: mode %s did not end the process\n", mode.c_str());
    return 3;
}
