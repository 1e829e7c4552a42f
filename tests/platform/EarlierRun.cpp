/*
 * Starts a second copy of this test binary that runs only the disabled test below, which makes a
 * virtual display under the given name and then sleeps. The name is passed to the child in an
 * environment variable. The parent reads the child's stdout through a pipe until a "made <id>" or
 * "failed <reason>" line appears, and keeps the child alive until `kill` or destruction. This lets
 * a test see what a run that never cleaned up leaves behind.
 */
#include "EarlierRun.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/x11/X11Displays.hpp"

// The current environment, copied into the child's so it reaches the same X server and services.
extern char** environ;

namespace brivel::test {

namespace {

constexpr const char* kNameVariable = "BRIVEL_EARLIER_RUN_DISPLAY";
// The limit for each poll: every chunk of output restarts it, so the whole wait can be longer than
// 20 s.
constexpr int kAnswerMilliseconds = 20000;

}  // namespace

EarlierRun::EarlierRun(const std::string& name) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. Only the dup2 copy, which does not inherit
    // the flag, becomes the child's stdout.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = "no pipe";
        return;
    }
    std::vector<std::string> entries{std::string(kNameVariable) + "=" + name};
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=EarlierRunProcess.DISABLED_MakesADisplayAndWaits";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the spawn fails, `pid_` stays -1, the read loop is skipped and the check at the end fills
    // in the error.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that a read returns 0 once the child exits, ending the
    // loop.
    close(out[1]);

    // Its test prints "made <id>" or "failed <reason>" as one line among gtest's own.
    std::string text;
    pollfd wait{out[0], POLLIN, 0};
    while (pid_ > 0 && poll(&wait, 1, kAnswerMilliseconds) == 1) {
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        // Parses the id only once a newline follows "made ", so a number split across two reads is
        // never cut short.
        if (const auto at = text.find("made "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
            id_ = std::uint32_t(std::strtoul(text.c_str() + at + 5, nullptr, 10));
            break;
        }
        if (const auto at = text.find("failed "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
            error_ = text.substr(at + 7, text.find('\n', at) - at - 7);
            break;
        }
    }
    close(out[0]);
    // Reached on timeout, early end of output or a failed spawn. The output so far goes into the
    // error for diagnosis.
    if (!id_ && error_.empty()) error_ = "the run did not answer: " + text;
}

EarlierRun::~EarlierRun() { kill(); }

// SIGKILL gives the child no chance to clean up. `waitpid` reaps it, and resetting `pid_` makes a
// second call, such as the destructor's, do nothing.
void EarlierRun::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The body of the run above, in its own process; skipped in a normal test run.
TEST(EarlierRunProcess, DISABLED_MakesADisplayAndWaits) {
    const char* name = std::getenv(kNameVariable);
    ASSERT_TRUE(name);
    std::string error;
    auto displays = X11Displays::create(error);
    if (!displays) {
        std::printf("failed %s\n", error.c_str());
        std::fflush(stdout);
        return;
    }
    const auto added = displays->addVirtualDisplay({name, EarlierRun::kSerial, 640, 480, 2, 264});
    if (added.id == 0)
        std::printf("failed %s\n", added.error.c_str());
    else
        std::printf("made %u\n", unsigned(added.id));
    std::fflush(stdout);
    // On success the process sleeps until killed, so the display it made stays in place for the
    // parent test.
    if (added.id == 0) return;
    while (true) pause();
}

}  // namespace brivel::test
