#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace brivel {

// One running program per user. The first to start holds an exclusive lock on a file in the
// user's runtime folder for as long as it lives (the kernel lets go of it however the process
// ends) and listens on a local socket beside it; a later start finds the lock taken, asks the
// running program over that socket to show its window, and leaves.
class SingleInstance {
public:
    // What claiming the lock found.
    struct Claim {
        // Set when this process is the one: keep it for the process's lifetime.
        std::unique_ptr<SingleInstance> instance;
        // Another process holds the lock.
        bool otherRunning = false;
        // Neither: why the lock could not be tried (the program then runs unguarded).
        std::string problem;
    };

    // "<runtime folder>/brivel-host": $XDG_RUNTIME_DIR, else a folder of this user's own under
    // /tmp (made private, refused when someone else owns it). Nothing when neither is usable.
    static std::optional<std::string> defaultPlace();

    // Tries the lock "<place>.lock" without waiting.
    static Claim claim(const std::string& place);

    // Asks the process holding `place` to show its window; true once it said it did. Waits up to
    // `timeout` seconds, also for a program that holds the lock but is still starting up.
    static bool askToShow(const std::string& place, double timeout);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // On Qt's GUI thread, once its application exists: listens on "<place>.socket" and runs
    // `show` for every request before answering it. Requests that arrive before the event loop
    // runs wait in the socket's backlog. Returns the failure, if any.
    std::optional<std::string> listen(std::function<void()> show);

private:
    SingleInstance(std::string place, int lockFd);

    std::string place_;
    int lockFd_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace brivel
