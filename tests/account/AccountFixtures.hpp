/*
 * Helpers shared by the account tests. They build devices and snapshots with fixed defaults, set
 * up a fixture that wires an account store to a manual queue, a fake keychain and a fake
 * transport, give a shorthand for replies, and capture the log lines that start with a given
 * prefix.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/AccountStore.hpp"
#include "base/Crypto.hpp"
#include "base/Log.hpp"
#include "base/ManualQueue.hpp"
#include "support/account/FakeHttpTransport.hpp"
#include "support/keychain/FakeKeychain.hpp"

namespace brivel::testing {

inline AccountDevice device(std::string id, AccountDevice::Platform platform,
                            std::string publicKey = std::string(43, 'A') + "=") {
    // Every device built here is named Device, has no model, a lastSeen of 1.7e12 and is online.
    // The default key is 44 characters of base64 text.
    return AccountDevice{std::move(id), "Device", platform, std::nullopt, std::move(publicKey), 1.7e12, true};
}

inline AccountSnapshot snapshotWith(std::string thisDevice, std::vector<AccountDevice> devices, std::string name = "Ada") {
    // The user's id and email are fixed and only the name varies; the last user field is left
    // absent.
    return AccountSnapshot{AccountUser{"user-1", "ada@example.com", std::move(name), std::nullopt}, std::move(thisDevice),
                           std::move(devices)};
}

// A store on a manual main queue, a fake keychain and a fake transport.
struct StoreFixture {
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main");
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    std::shared_ptr<const Settings> settings;
    AccountStorePtr store;

    AccountStorePtr makeStore() {
        AccountConfig config;
        // The origin comes from the fake transport, so scripted paths match the URLs the store
        // builds.
        config.serverOrigin = transport->origin();
        config.computerName = [] { return std::string("studio"); };
        store = AccountStore::create({main, keychain, settings, transport}, config);
        return store;
    }

    // A store that starts signed in with `snapshot` under `token` (its id from the snapshot unless
    // the keychain already holds one).
    AccountStorePtr makeSignedInStore(const AccountSnapshot& snapshot, const std::string& token = "T1") {
        // Writes the keychain items the store itself saves, so the store that makeStore creates
        // starts out signed in from them.
        if (!keychain->has(Keychain::deviceIDItem)) keychain->putText(Keychain::deviceIDItem, snapshot.thisDevice);
        keychain->putText(Keychain::tokenItem, token);
        keychain->putText(Keychain::snapshotItem, json::dump(snapshot.toJson()));
        return makeStore();
    }
};

inline HttpResponse reply(long status, std::string body) { return HttpResponse{status, std::move(body)}; }

// The host log's lines that begin with `prefix`, for as long as it lives.
class CapturedLog {
public:
    explicit CapturedLog(std::string prefix) : prefix_(std::move(prefix)) {
        log::setSink([this](log::Level, std::string_view line) {
            std::lock_guard lock(mutex_);
            // The sink may be called from other threads, hence the lock. Each line is copied
            // because the string_view does not outlive the call.
            if (line.substr(0, prefix_.size()) == prefix_) lines_.emplace_back(line);
        });
    }
    // Resets the process-wide sink, so only one capture can be active at a time.
    ~CapturedLog() { log::setSink({}); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::string prefix_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace brivel::testing
