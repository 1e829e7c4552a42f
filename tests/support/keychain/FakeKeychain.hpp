#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Keychain.hpp"
#include "platform/Settings.hpp"

namespace brivel::testing {

// An in-memory keychain. It can refuse writes and report reads of chosen items as failed, and it
// records every call ("load x", "save x", "remove x"; a write is recorded when it lands).
//
// Writes land at once, queued ones included, unless the keychain is made slow with holdWrites():
// then every write, blocking or queued, waits its turn on a thread of the fake's own, like a
// stalled keyring, until releaseWrites() or until the stall has passed. A blocking write holds
// its caller that long. Writes always land in the order they were made; reads answer at once.
class FakeKeychain final : public Keychain {
public:
    ~FakeKeychain() override;

    Read load(std::string_view name) override;
    bool save(ByteView data, std::string_view name) override;
    bool remove(std::string_view name) override;
    void saveAsync(Bytes data, std::string name, Written written) override;
    void removeAsync(std::string name, Written written) override;

    // Test controls.
    void put(const std::string& name, Bytes data);
    void putText(const std::string& name, const std::string& text) { put(name, bytesOf(text)); }
    std::optional<Bytes> item(const std::string& name) const;
    std::optional<std::string> text(const std::string& name) const;
    bool has(const std::string& name) const { return item(name).has_value(); }
    void refuseWrites(bool refuse);
    void failReads(const std::string& name);  // reads of that item fail, writes still work
    std::vector<std::string> calls() const;
    std::vector<std::string> writes() const;  // the save and remove calls only

    // Each write from now on stalls for `seconds` after its turn comes, or until released.
    void holdWrites(double seconds);
    // Lets every write through at once, and the later ones too.
    void releaseWrites();
    // Writes made but not landed yet.
    std::size_t pendingWrites() const;
    // Waits until every write made so far has landed; false after `seconds`.
    bool waitForWrites(double seconds = 20) const;

private:
    struct Write {
        std::function<bool()> apply;         // under the lock
        std::function<void(bool)> finished;  // outside the lock
    };
    // Under the lock.
    bool applySave(const std::string& name, Bytes data);
    bool applyRemove(const std::string& name);
    // Runs the write now, or on the fake's thread behind those before it.
    void submit(Write write, std::unique_lock<std::mutex>& lock);
    void work();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Bytes> items_;
    std::set<std::string> unreadable_;
    bool refuseWrites_ = false;
    mutable std::vector<std::string> calls_;

    double stall_ = 0;  // seconds; 0: writes are not held
    bool stopping_ = false;
    std::deque<Write> queued_;
    bool busy_ = false;  // the thread is in a write
    std::thread worker_;
};

// Settings with fixed values.
class FakeSettings final : public Settings {
public:
    FakeSettings() = default;
    explicit FakeSettings(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
    std::optional<std::string> string(std::string_view key) const override {
        auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace brivel::testing
