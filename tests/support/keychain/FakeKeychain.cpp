#include "support/keychain/FakeKeychain.hpp"

namespace brivel::testing {

Keychain::Read FakeKeychain::load(std::string_view name) {
    std::lock_guard lock(mutex_);
    const std::string key(name);
    calls_.push_back("load " + key);
    if (unreadable_.count(key)) return Read::failed();
    auto found = items_.find(key);
    if (found == items_.end()) return Read::missing();
    return Read::found(found->second);
}

bool FakeKeychain::save(ByteView data, std::string_view name) {
    std::lock_guard lock(mutex_);
    const std::string key(name);
    calls_.push_back("save " + key);
    if (refuseWrites_) return false;
    items_[key] = Bytes(data.begin(), data.end());
    return true;
}

bool FakeKeychain::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    const std::string key(name);
    calls_.push_back("remove " + key);
    if (refuseWrites_) return false;
    items_.erase(key);
    return true;
}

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
