#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Keychain.hpp"
#include "platform/Settings.hpp"

namespace brivel::testing {

// An in-memory keychain. It can refuse writes and report reads of chosen items as failed, and it
// records every call ("load x", "save x", "remove x").
class FakeKeychain final : public Keychain {
public:
    Read load(std::string_view name) override;
    bool save(ByteView data, std::string_view name) override;
    bool remove(std::string_view name) override;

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

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> items_;
    std::set<std::string> unreadable_;
    bool refuseWrites_ = false;
    mutable std::vector<std::string> calls_;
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
