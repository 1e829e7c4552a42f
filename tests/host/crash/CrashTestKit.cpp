/*
 * Shared helpers for the crash tests: a temporary folder that is removed with its contents, a
 * sorted file listing by suffix, a forked child process with optional stderr capture and timed
 * waits, a build id read through readelf, an envelope parser, and one upload round. A Child is
 * started with fork and execve, then either reaped by wait or killed and reaped by its destructor.
 * While waiting it drains the stderr pipe, so a chatty child cannot block on a full pipe.
 * sendRound runs the real uploader on its own queue and blocks on a promise that the uploader's
 * callback fulfils.
 */
#include "CrashTestKit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <future>
#include <thread>
#include <utility>

#include "account/CurlHttpTransport.hpp"
#include "support/process/ChildProcess.hpp"

namespace brivel::testing {

ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brivel-crash-test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why pattern is a mutable string; a failure
    // throws instead of leaving an empty path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code error;
    // Removal errors go into error and are ignored, so the destructor never throws.
    std::filesystem::remove_all(path_, error);
}

// Returns bare file names, not paths, sorted so that two listings compare equal regardless of the
// directory's order; an empty suffix matches every entry.
std::vector<std::string> filesEndingWith(const std::string& directory, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code error;
    // Any iteration error ends the loop, so a missing folder yields an empty list instead of an
    // exception.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, bool captureStderr) {
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argumentText{program};
    // argv[0] is the program path itself, and execve does not search PATH, so program must be a
    // usable path.
    argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentText) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The strings stay alive in argumentText and environmentText while argv and envp point into
    // them, through the execve.
    std::vector<std::string> environmentText = environmentWith(environment);
    std::vector<char*> envp;
    for (auto& entry : environmentText) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC closes both original pipe ends in the child at exec, while the copy dup2 makes on
    // stderr does not carry the flag and stays open.
    if (captureStderr && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const rlimit noCore{0, 0};
        // Core dumps are turned off, so the deliberate crashes leave no core files behind.
        setrlimit(RLIMIT_CORE, &noCore);
        if (captureStderr) dup2(pipeFds[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // This line is reached only if execve fails; 127 is the usual "could not run" status, and
        // _exit avoids running the parent's atexit handlers and flushing its stdio buffers in the
        // child.
        _exit(127);
    }
    if (captureStderr) {
        // The parent closes its write end so that reads see end of file once the child's stderr
        // closes.
        close(pipeFds[1]);
        stderrFd_ = pipeFds[0];
    }
}

Child::~Child() {
    // A child that was never reaped through wait is killed and reaped here, so no stray process or
    // zombie outlives the test.
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stderrFd_ >= 0) close(stderrFd_);
}

// Everything read is kept in stderr_, so text already read by an earlier call or by wait also
// counts. The method returns false at the deadline, when there is no pipe, or at end of file.
bool Child::waitForStderr(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stderr_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stderrFd_ < 0) return false;
        pollfd poller{stderrFd_, POLLIN, 0};
        // A poll that times out or is interrupted loops back to recompute the time left.
        if (poll(&poller, 1, int(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(stderrFd_, buffer, sizeof buffer);
        if (got <= 0) return false;
        stderr_.append(buffer, size_t(got));
    }
    return true;
}

void Child::signal(int number) { kill(pid_, number); }

std::optional<ChildEnd> Child::wait(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Readable when the child ends: the wait wakes on its end or on its standard error, never on
    // a guess.
    const int ended = int(syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop free to drain stderr between checks.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            if (ended >= 0) close(ended);
            ended_ = true;
            ChildEnd end;
            end.signaled = WIFSIGNALED(status);
            // Only one of signal and exitCode is set; the other keeps its default value.
            if (end.signaled) end.signal = WTERMSIG(status);
            if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
            return end;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is left running and unreaped; the destructor kills it later.
        if (left.count() <= 0) {
            if (ended >= 0) close(ended);
            return std::nullopt;
        }
        // Keep the child's standard error flowing so it never blocks on a full pipe.
        // (A kernel without process descriptors leaves only a short look between waits.)
        pollfd pollers[2] = {{ended, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
        // A descriptor of -1 in pollers is skipped by poll, so this works with no stderr capture
        // and without a process descriptor.
        const int wait = ended >= 0 ? int(left.count()) : std::min(int(left.count()), 20);
        if (poll(pollers, 2, wait) > 0 && (pollers[1].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            const ssize_t got = read(stderrFd_, buffer, sizeof buffer);
            if (got > 0) {
                stderr_.append(buffer, size_t(got));
            } else {
                // A read of zero, or an error, counts as end of stream; the descriptor is closed
                // so later polls skip it.
                close(std::exchange(stderrFd_, -1));  // its end: nothing more to keep flowing
            }
        }
    }
}

std::string buildIdOf(const std::string& path) {
    // readelf -n prints the ELF notes and its errors are discarded, so an unreadable file simply
    // yields no build id.
    const std::string command = "readelf -n '" + path + "' 2>/dev/null";
    FILE* output = popen(command.c_str(), "r");
    if (!output) return {};
    std::string text;
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, output)) text.append(buffer, got);
    pclose(output);
    const std::string marker = "Build ID: ";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    const size_t start = at + marker.size();
    // The id runs to the first character that is not lowercase hex, such as the newline after it.
    return text.substr(start, text.find_first_not_of("0123456789abcdef", start) - start);
}

// The body must be exactly a header line, an item header line, then length bytes of payload,
// optionally followed by one newline; any other layout throws.
ParsedEnvelope parseEnvelope(const std::string& body) {
    ParsedEnvelope envelope;
    const size_t firstEnd = body.find('\n');
    if (firstEnd == std::string::npos) throw std::runtime_error("no envelope header line");
    envelope.header = json::parse(body.substr(0, firstEnd));
    const size_t secondEnd = body.find('\n', firstEnd + 1);
    if (secondEnd == std::string::npos) throw std::runtime_error("no item header line");
    envelope.itemHeader = json::parse(body.substr(firstEnd + 1, secondEnd - firstEnd - 1));
    const size_t length = envelope.itemHeader.at("length").get<size_t>();
    // length counts the bytes after the second newline; a body shorter than that throws.
    if (secondEnd + 1 + length > body.size()) throw std::runtime_error("the item is shorter than its length");
    envelope.payloadText = body.substr(secondEnd + 1, length);
    envelope.payload = json::parse(envelope.payloadText);
    const std::string rest = body.substr(secondEnd + 1 + length);
    if (rest != "" && rest != "\n") throw std::runtime_error("more than one item");
    envelope.endsWithNewline = rest == "\n";
    return envelope;
}

// Runs one upload round and waits up to 60 seconds for its summary. On timeout the failure is
// recorded and an empty Summary is returned.
CrashUploader::Summary sendRound(const std::string& directory, std::optional<CrashDsn> dsn) {
    CrashUploader::Options options;
    options.directory = directory;
    options.dsn = std::move(dsn);
    options.transport = std::make_shared<CurlHttpTransport>();
    options.queue = makeThreadQueue("test.crash");
    // This client name is what the handler tests expect in the auth header of each upload made
    // through this helper.
    options.client = kCrashTestClient;
    auto uploader = CrashUploader::create(std::move(options));
    std::promise<CrashUploader::Summary> done;
    uploader->sendPending([&done](CrashUploader::Summary summary) { done.set_value(summary); });
    auto result = done.get_future();
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the upload round did not finish";
        return {};
    }
    return result.get();
}

}  // namespace brivel::testing
