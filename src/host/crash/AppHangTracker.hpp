#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/Locked.hpp"
#include "base/Queue.hpp"

namespace brivel {

// Notices when the main queue stops running its tasks: from its own queue it posts a heartbeat to
// the main queue and checks that it ran. A heartbeat still waiting after `timeout` seconds is one
// hang, reported once however long it lasts; once a heartbeat has run again, the next wait that
// long is a new hang. The watch begins when the main queue first runs a task: until then the
// program is still starting (reading the keychain, building its windows), and its main thread
// busy with that is not a hang.
class AppHangTracker : public std::enable_shared_from_this<AppHangTracker> {
public:
    static constexpr double kCheckInterval = 0.25;  // seconds between checks

    struct MainThread {
        pthread_t handle{};
        std::int64_t id = 0;  // the kernel's thread id
    };
    struct Hang {
        std::optional<MainThread> thread;  // the thread that runs the main queue, once seen
        double blockedSeconds = 0;
    };
    using OnHang = std::function<void(const Hang&)>;

    // `watch` runs the checks and the report (never the main queue itself).
    static std::shared_ptr<AppHangTracker> create(QueuePtr watch, QueuePtr main, double timeout, OnHang onHang);

    // Any thread; the watch begins once the main queue has run what was posted to it before.
    void start();
    // No check runs after this (one already running on the watch queue may still finish), even
    // when the main queue has not run yet.
    void stop();

    struct Private {};
    AppHangTracker(Private, QueuePtr watch, QueuePtr main, double timeout, OnHang onHang);

private:
    void beginWatch();  // main queue
    void check();       // watch queue

    QueuePtr watch_;
    QueuePtr main_;
    double timeout_;
    OnHang onHang_;
    std::mutex mutex_;  // the watch begins and stops one at a time
    Cancelable timer_;
    std::atomic<bool> stopped_{false};
    // Heartbeats sent (watch queue only) and the newest one the main queue ran.
    std::uint64_t sent_ = 0;
    std::atomic<std::uint64_t> answered_{0};
    double sentAt_ = 0;     // watch queue only
    bool reported_ = false; // watch queue only: the current hang was reported
    Locked<std::optional<MainThread>> mainThread_;
};

// The return addresses of another thread of this process, innermost first, read by interrupting
// it with a signal whose handler unwinds its stack; nothing when it does not answer within
// `timeout` seconds (or was not answering the previous time yet).
std::optional<std::vector<std::uint64_t>> sampleThreadStack(pthread_t thread, double timeout);

}  // namespace brivel
