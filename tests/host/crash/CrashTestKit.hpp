#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "host/crash/CrashUploader.hpp"

namespace brivel::testing {

// A directory of its own for one test, removed at the end.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// What the tests' uploads call themselves.
inline constexpr const char* kCrashTestClient = "brivel-host/test";

// One upload round over `directory`, as a start runs it (fails the test after a minute).
CrashUploader::Summary sendRound(const std::string& directory, std::optional<CrashDsn> dsn);

// The names in `directory` that end with `suffix`, sorted.
std::vector<std::string> filesEndingWith(const std::string& directory, const std::string& suffix);

// How a child process ended.
struct ChildEnd {
    bool signaled = false;
    int signal = 0;
    int exitCode = -1;
};

// A child process running `program` with `arguments`, its environment changed by `environment`
// (an empty value removes the variable), without core dumps. Its standard error is read through
// a pipe when `captureStderr`.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {}, bool captureStderr = false);
    ~Child();  // kills a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads standard error until a line contains `text`; false at the deadline or its end.
    bool waitForStderr(const std::string& text, std::chrono::seconds timeout);
    void signal(int number);
    // Waits for the end; nothing when it has not ended by the deadline.
    std::optional<ChildEnd> wait(std::chrono::seconds timeout);
    const std::string& stderrText() const { return stderr_; }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stderrFd_ = -1;
    std::string stderr_;
    bool ended_ = false;
};

// The GNU build id of an ELF file as readelf prints it, lower-case hex; empty when it has none.
std::string buildIdOf(const std::string& path);

// One envelope as the service receives it.
struct ParsedEnvelope {
    json::Json header;
    json::Json itemHeader;
    std::string payloadText;
    json::Json payload;
    bool endsWithNewline = false;
};
// Throws when the body is not an envelope of one item.
ParsedEnvelope parseEnvelope(const std::string& body);

}  // namespace brivel::testing
