#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brivel::test {

// Another run of this program on the X server DISPLAY names, in a process of its own: it makes
// one extra display of 640x480 at scale 2 under `name` (serial 5) and keeps it until killed.
class EarlierRun {
public:
    explicit EarlierRun(const std::string& name);
    ~EarlierRun();  // kills it if still running
    EarlierRun(const EarlierRun&) = delete;
    EarlierRun& operator=(const EarlierRun&) = delete;

    // The display's id once made; none when the run could not make it (its reason in `error`).
    std::optional<std::uint32_t> displayID() const { return id_; }
    const std::string& error() const { return error_; }
    // Ends it as a crash or SIGKILL would: nothing of its own runs on the way out.
    void kill();

    static constexpr std::uint32_t kSerial = 5;

private:
    pid_t pid_ = -1;
    std::optional<std::uint32_t> id_;
    std::string error_;
};

}  // namespace brivel::test
