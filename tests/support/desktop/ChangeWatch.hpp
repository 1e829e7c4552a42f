#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brivel::test {

// Wakes a test that waits on another program when something it may be waiting for changed: an
// X server's windows (made, mapped, moved, reparented, gone, their properties changed), its
// CLIPBOARD's owner, the files of a folder, a process's end. The test checks its condition
// again after each wake instead of sleeping on a guess, so it goes on as soon as the change it
// waits for happened, and fails only at the deadline.
class ChangeWatch {
public:
    ChangeWatch();
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Every window of the X server `display` (empty: $DISPLAY), at any depth.
    ChangeWatch& windows(const std::string& display = {});
    // Who owns the CLIPBOARD selection of `display`: every write of it takes the selection anew.
    ChangeWatch& clipboard(const std::string& display = {});
    // Files made, written, moved in or removed in `folder`.
    ChangeWatch& folder(const std::string& path);
    // The end of process `pid`.
    ChangeWatch& process(pid_t pid);

    // True once `condition` holds, checked now and after each change; false when the deadline
    // passed first.
    bool until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brivel::test
