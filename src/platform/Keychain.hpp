#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"

namespace brivel {

// The program's secret store: small items under the service "com.marbleway.brivel", one per
// name. Implementations are safe to call from any thread and never block for long: a store
// that does not answer in time counts as failed. Every call, blocking or queued, reaches the
// store in the order it was made.
class Keychain {
public:
    static constexpr const char* service = "com.marbleway.brivel";

    // The item names the account service keeps.
    static constexpr const char* deviceIDItem = "account-device-id";
    static constexpr const char* keyItem = "account-key";
    static constexpr const char* tokenItem = "account-token";
    static constexpr const char* snapshotItem = "account-snapshot";

    // A read tells an absent item apart from a store that could not answer: only the first
    // may be replaced by a fresh value.
    struct Read {
        enum class Status { found, missing, failed };
        Status status = Status::missing;
        Bytes data;

        static Read found(Bytes bytes) { return {Status::found, std::move(bytes)}; }
        static Read missing() { return {Status::missing, {}}; }
        static Read failed() { return {Status::failed, {}}; }
        bool isFound() const { return status == Status::found; }
        bool isFailed() const { return status == Status::failed; }
    };

    // Told once when a queued write has ended: `done` runs on `queue` with whether the store took
    // the write. Either may be empty (no report; or a report on the keychain's own thread).
    struct Written {
        QueuePtr queue;
        std::function<void(bool stored)> done;
    };

    virtual ~Keychain() = default;

    virtual Read load(std::string_view name) = 0;
    // Adds the item or replaces its data in place (never a second item); false when refused.
    virtual bool save(ByteView data, std::string_view name) = 0;
    // Removes the item if it exists; false when the store refused.
    virtual bool remove(std::string_view name) = 0;

    // The same writes without waiting for the store: for callers such as the main queue that must
    // never wait on it. A refused or late write leaves the item as it was.
    virtual void saveAsync(Bytes data, std::string name, Written written) = 0;
    virtual void removeAsync(std::string name, Written written) = 0;
};

using KeychainPtr = std::shared_ptr<Keychain>;

}  // namespace brivel
