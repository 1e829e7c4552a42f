/*
 * Runs a Python script as a child process joined by two pipes, one to its standard input and one
 * from its standard output, so a test sends it command lines and reads its replies one line at a
 * time. The constructor forks and execs the script. command writes a line and waits through
 * readLine for "ok". The destructor closes both pipe ends, then stops and reaps the child. When a
 * pipe cannot be made, in_ and out_ stay -1, so command returns false and readLine returns empty.
 */
#include "support/desktop/TextFieldApp.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace brivel::test {

TextFieldApp::TextFieldApp(const std::string& script) {
    // An absolute path from the build: __FILE__ may be relative to the build directory.
    const std::filesystem::path app = std::filesystem::path(BRIVEL_TEST_SUPPORT_DESKTOP_DIR) / script;
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return;
    if (pipe(fromChild) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    pid_ = fork();
    // In the child the pipe ends become standard input and output. The parent's ends are closed so
    // that closing in_ in the parent reaches the script as end of input.
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        // Debian's python sees python3-gi; another python3 on the PATH may not.
        execl("/usr/bin/python3", "python3", app.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves at once without running the parent's copied
        // exit handlers or flushing its buffers.
        _exit(127);
    }
    // The parent keeps only its own ends, so a read from out_ sees end of file once the child has
    // gone.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

TextFieldApp::~TextFieldApp() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool TextFieldApp::command(const std::string& line) {
    if (in_ < 0) return false;
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != ssize_t(text.size())) return false;
    return readLine() == "ok";
}

std::string TextFieldApp::readLine(std::chrono::seconds timeout) {
    std::string line;
    if (out_ < 0) return line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        char c;
        // Reads one byte at a time so nothing after the newline is taken from the pipe. End of
        // file or a failed read returns whatever has arrived. Polling in 100 ms steps keeps the
        // deadline checked.
        if (read(out_, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
    return line;
}

}  // namespace brivel::test
