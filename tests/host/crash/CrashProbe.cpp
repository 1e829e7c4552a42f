// A small program with the real crash handler, for the tests to crash in a child process:
//   crash_probe DIRECTORY MODE
// segv, abort, throw, overflow and thread-segv die the way they say; glib-error dies of a GLib
// fatal error (SIGTRAP), raise-trap raises SIGTRAP itself, seccomp makes a system call a filter
// refuses (SIGSYS), emfile-segv faults once every descriptor is taken; wait says "ready" on
// standard error and waits for a signal; exit and return start crash reporting (with hang
// tracking on a main queue of their own) and end normally, with exit() while its threads run,
// or after letting it go and returning from main.
#include <fcntl.h>
#include <glib.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <future>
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

// getppid() refused from now on, on this thread, by a seccomp filter that traps it.
bool refuseGetppid() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every descriptor the (lowered) limit allows is taken.
void takeEveryDescriptor() {
    const rlimit limit{256, 256};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

// The hang checks begin with the main queue's first task; one posted after it has run once it
// returns, so the process ends with them running.
void untilTheHangChecksRun(brivel::Queue& main) {
    std::promise<void> ran;
    main.async([&ran] { ran.set_value(); });
    ran.get_future().wait();
}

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
    } else if (mode == "glib-error") {
        g_error("the probe gave up");
    } else if (mode == "raise-trap") {
        std::raise(SIGTRAP);
    } else if (mode == "seccomp") {
        if (!probe::refuseGetppid()) {
            std::perror("crash_probe: seccomp");
            return 4;
        }
        syscall(__NR_getppid);
    } else if (mode == "emfile-segv") {
        probe::takeEveryDescriptor();
        probe::writeThroughNull();
    } else if (mode == "wait") {
        std::fputs("crash_probe: ready\n", stderr);
        for (;;) pause();
    } else if (mode == "exit") {
        probe::untilTheHangChecksRun(*options.mainQueue);
        probe::leftRunning = reporting.release();  // never torn down: exit() runs the static destructors under it
        std::exit(0);
    } else if (mode == "return") {
        probe::untilTheHangChecksRun(*options.mainQueue);
        reporting.reset();
        return 0;
    }
    std::fprintf(stderr, "crash_probe: mode %s did not end the process\n", mode.c_str());
    return 3;
}
