#include "host/crash/AppHangTracker.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "host/crash/StackCapture.hpp"

namespace brivel {

std::shared_ptr<AppHangTracker> AppHangTracker::create(QueuePtr watch, QueuePtr main, double timeout, OnHang onHang) {
    return std::make_shared<AppHangTracker>(Private{}, std::move(watch), std::move(main), timeout, std::move(onHang));
}

AppHangTracker::AppHangTracker(Private, QueuePtr watch, QueuePtr main, double timeout, OnHang onHang)
    : watch_(std::move(watch)), main_(std::move(main)), timeout_(timeout), onHang_(std::move(onHang)) {}

void AppHangTracker::start() {
    std::weak_ptr<AppHangTracker> weak = shared_from_this();
    main_->async([weak] {
        if (auto self = weak.lock()) self->beginWatch();
    });
}

void AppHangTracker::beginWatch() {
    // A hang before the first heartbeat comes back still knows whose stack to read.
    mainThread_.set(MainThread{pthread_self(), std::int64_t(gettid())});
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::weak_ptr<AppHangTracker> weak = shared_from_this();
    const auto checkNow = [weak] {
        if (auto self = weak.lock()) self->check();
    };
    watch_->async(checkNow);
    timer_ = watch_->every(kCheckInterval, checkNow);
}

void AppHangTracker::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.cancel();
}

void AppHangTracker::check() {
    if (stopped_) return;
    const double now = watch_->now();
    if (answered_.load() == sent_) {
        // The main queue ran the last heartbeat: whatever hang there was is over.
        reported_ = false;
        const std::uint64_t heartbeat = ++sent_;
        sentAt_ = now;
        std::weak_ptr<AppHangTracker> weak = shared_from_this();
        main_->async([weak, heartbeat] {
            auto self = weak.lock();
            if (!self) return;
            self->mainThread_.set(MainThread{pthread_self(), std::int64_t(gettid())});
            self->answered_.store(heartbeat);
        });
        return;
    }
    const double blocked = now - sentAt_;
    if (reported_ || blocked < timeout_) return;
    reported_ = true;
    if (onHang_) onHang_(Hang{mainThread_.get(), blocked});
}

// MARK: stack samples

namespace {

// A real-time signal nothing else in the program uses; its handler only unwinds.
int sampleSignal() { return SIGRTMIN + 5; }

enum SampleState : int { idle, requested, answered };
std::atomic<int> g_sampleState{idle};
constexpr size_t kMaxSampleFrames = 128;
void* g_sampleScratch[kMaxSampleFrames];
std::uint64_t g_sampleFrames[kMaxSampleFrames];
size_t g_sampleCount = 0;
std::mutex g_sampleMutex;  // one sample at a time

void onSampleSignal(int, siginfo_t*, void* context) {
    if (g_sampleState.load() != requested) return;
    const int savedErrno = errno;
    g_sampleCount = interruptedStack(context, g_sampleScratch, kMaxSampleFrames, g_sampleFrames, kMaxSampleFrames);
    g_sampleState.store(answered);
    errno = savedErrno;
}

void installSampleHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        prepareStackCapture();
        struct sigaction action {};
        action.sa_sigaction = onSampleSignal;
        // Interrupted system calls carry on where they can: the sampled thread does not notice.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(sampleSignal(), &action, nullptr);
    });
}

}  // namespace

std::optional<std::vector<std::uint64_t>> sampleThreadStack(pthread_t thread, double timeout) {
    installSampleHandler();
    std::lock_guard lock(g_sampleMutex);
    int state = g_sampleState.load();
    // A late answer to a sample that was given up on is stale; a sample still unanswered means
    // the thread cannot take signals now, and its handler may still write the frames.
    if (state == answered) g_sampleState.store(idle);
    if (state == requested) return std::nullopt;
    g_sampleState.store(requested);
    if (pthread_kill(thread, sampleSignal()) != 0) {
        g_sampleState.store(idle);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (g_sampleState.load() != answered) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint64_t> frames(g_sampleFrames, g_sampleFrames + g_sampleCount);
    g_sampleState.store(idle);
    return frames;
}

}  // namespace brivel
