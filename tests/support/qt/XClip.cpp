/*
 * Drives the xclip program as a second X client: one instance owns the clipboard and serves given
 * bytes until the object is destroyed, another reads the clipboard as a chosen target.
 */
#include "support/qt/XClip.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace brivel::test {

namespace {

// A descriptor of -1 leaves the child's stdin or stdout as inherited; stderr always goes to
// /dev/null. posix_spawnp searches PATH for the program.
pid_t spawn(std::vector<std::string> arguments, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) throw std::runtime_error("xclip could not be started");
    return pid;
}

void writeAll(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Short writes are retried from where they stopped; an error, or a write of zero bytes,
        // ends with an exception.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) throw std::runtime_error("xclip did not take its input");
        done += std::size_t(n);
    }
}

}  // namespace

XClip::XClip(const std::string& target, ByteView data) {
    int pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except the copy placed on its stdin.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for xclip");
    // -quiet keeps xclip in the foreground, serving the selection, with its own process id.
    pid_ = spawn({"xclip", "-selection", "clipboard", "-t", target, "-i", "-quiet"}, pipe[0], -1);
    ::close(pipe[0]);
    // The read end is already closed here, so if xclip quits early the write fails instead of
    // blocking; closing the write end afterwards gives xclip the end of its input.
    writeAll(pipe[1], data);
    ::close(pipe[1]);
}

XClip::~XClip() {
    // The owning xclip is terminated and then reaped so no zombie stays behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::optional<Bytes> XClip::read(const std::string& target) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for xclip");
    // timeout limits the read to 20 seconds when the owner never answers.
    const pid_t pid = spawn({"timeout", "20", "xclip", "-selection", "clipboard", "-t", target, "-o"}, -1, pipe[1]);
    ::close(pipe[1]);
    // The parent's write end is closed, so read returns 0 once xclip exits and the loop ends.
    Bytes out;
    std::array<std::uint8_t, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(pipe[0], chunk.data(), chunk.size());
        if (n <= 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // xclip reports a target the owner refuses as an empty success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return std::nullopt;
    return out;
}

}  // namespace brivel::test
