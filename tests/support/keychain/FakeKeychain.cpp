/*
 * An in-memory keychain whose writes can be held back to mimic a slow store. Every write, blocking
 * or not, goes through submit: with no hold and nothing ahead of it, it applies at once on the
 * caller's thread; otherwise it joins a queue served in order by one worker thread, started on
 * first need, which waits out the hold before each write. save and remove wait on the shared
 * condition variable for their own outcome, while the async forms report through the caller's
 * queue when one is given. All state sits under one mutex, and every load, save and remove is
 * logged for calls() and writes().
 */
#include "support/keychain/FakeKeychain.hpp"

#include <chrono>

namespace brivel::testing {

namespace {
std::function<void(bool)> reporting(Keychain::Written written) {
    // No done callback means nothing to report, so the write carries an empty finished and its
    // result is dropped.
    if (!written.done) return nullptr;
    return [written = std::move(written)](bool stored) {
        // With a queue the result is posted there and arrives later; without one, done runs on
        // whichever thread applied the write, caller or worker.
        if (written.queue)
            written.queue->async([done = written.done, stored] { done(stored); });
        else
            written.done(stored);
    };
}
}  // namespace

FakeKeychain::~FakeKeychain() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Zeroing the hold wakes a worker waiting out a stall; the worker still applies every
        // queued write before it returns, so join waits for all of them.
        stall_ = 0;
        changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

Keychain::Read FakeKeychain::load(std::string_view name) {
    std::lock_guard lock(mutex_);
    const std::string key(name);
    calls_.push_back("load " + key);
    // A name marked by failReads fails even when an item exists.
    if (unreadable_.count(key)) return Read::failed();
    auto found = items_.find(key);
    if (found == items_.end()) return Read::missing();
    return Read::found(found->second);
}

bool FakeKeychain::applySave(const std::string& name, Bytes data) {
    calls_.push_back("save " + name);
    if (refuseWrites_) return false;
    items_[name] = std::move(data);
    return true;
}

bool FakeKeychain::applyRemove(const std::string& name) {
    calls_.push_back("remove " + name);
    if (refuseWrites_) return false;
    items_.erase(name);
    return true;
}

void FakeKeychain::submit(Write write, std::unique_lock<std::mutex>& lock) {
    // Writing directly only when nothing is queued or in flight keeps writes in the order they
    // were submitted.
    if (stall_ == 0 && queued_.empty() && !busy_) {
        const bool stored = write.apply();
        // The lock is dropped around finished because save's and remove's callbacks take this same
        // mutex, which is not recursive and would deadlock.
        lock.unlock();
        if (write.finished) write.finished(stored);
        lock.lock();
        return;
    }
    queued_.push_back(std::move(write));
    // The worker is created once and lives until destruction.
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    changed_.notify_all();
}

void FakeKeychain::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        // Reached only when stopping with nothing queued; a stop with writes left drains them
        // first.
        if (queued_.empty()) return;
        auto write = std::move(queued_.front());
        queued_.pop_front();
        // busy_ marks a write taken off the queue but not yet applied, so pendingWrites and
        // waitForWrites still count it.
        busy_ = true;
        // The hold is read when each write is taken: after holdWrites(2) every queued write waits
        // up to 2 seconds, and releaseWrites ends the wait at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(stall_));
        changed_.wait_until(lock, until, [&] { return stall_ == 0; });
        const bool stored = write.apply();
        busy_ = false;
        changed_.notify_all();
        lock.unlock();
        if (write.finished) write.finished(stored);
        lock.lock();
    }
}

bool FakeKeychain::save(ByteView data, std::string_view name) {
    std::unique_lock lock(mutex_);
    // The outcome sits in a shared slot because finished may run on the worker; wait releases the
    // mutex so the worker and the callback can take it.
    auto outcome = std::make_shared<std::optional<bool>>();
    submit({[this, name = std::string(name), data = Bytes(data.begin(), data.end())] { return applySave(name, data); },
            [this, outcome](bool stored) {
                std::lock_guard done(mutex_);
                *outcome = stored;
                changed_.notify_all();
            }},
           lock);
    changed_.wait(lock, [&] { return outcome->has_value(); });
    return **outcome;
}

bool FakeKeychain::remove(std::string_view name) {
    std::unique_lock lock(mutex_);
    auto outcome = std::make_shared<std::optional<bool>>();
    submit({[this, name = std::string(name)] { return applyRemove(name); },
            [this, outcome](bool stored) {
                std::lock_guard done(mutex_);
                *outcome = stored;
                changed_.notify_all();
            }},
           lock);
    changed_.wait(lock, [&] { return outcome->has_value(); });
    return **outcome;
}

void FakeKeychain::saveAsync(Bytes data, std::string name, Written written) {
    std::unique_lock lock(mutex_);
    submit({[this, name = std::move(name), data = std::move(data)] { return applySave(name, data); },
            reporting(std::move(written))},
           lock);
}

void FakeKeychain::removeAsync(std::string name, Written written) {
    std::unique_lock lock(mutex_);
    submit({[this, name = std::move(name)] { return applyRemove(name); }, reporting(std::move(written))}, lock);
}

void FakeKeychain::holdWrites(double seconds) {
    std::lock_guard lock(mutex_);
    stall_ = seconds;
}

void FakeKeychain::releaseWrites() {
    std::lock_guard lock(mutex_);
    stall_ = 0;
    changed_.notify_all();
}

std::size_t FakeKeychain::pendingWrites() const {
    std::lock_guard lock(mutex_);
    // A write being held or applied counts as pending, as do those still queued.
    return queued_.size() + (busy_ ? 1 : 0);
}

bool FakeKeychain::waitForWrites(double seconds) const {
    std::unique_lock lock(mutex_);
    // True once nothing is queued or in flight, false if the time runs out first; the worker
    // notifies after each write it applies.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return queued_.empty() && !busy_; });
}

// Bypasses the write path: no log entry, no refusal and no hold.
void FakeKeychain::put(const std::string& name, Bytes data) {
    std::lock_guard lock(mutex_);
    items_[name] = std::move(data);
}

std::optional<Bytes> FakeKeychain::item(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(name);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> FakeKeychain::text(const std::string& name) const {
    auto data = item(name);
    if (!data) return std::nullopt;
    return stringOf(*data);
}

void FakeKeychain::refuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseWrites_ = refuse;
}

void FakeKeychain::failReads(const std::string& name) {
    std::lock_guard lock(mutex_);
    unreadable_.insert(name);
}

std::vector<std::string> FakeKeychain::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeKeychain::writes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_)
        if (call.rfind("load ", 0) != 0) out.push_back(call);
    return out;
}

}  // namespace brivel::testing
