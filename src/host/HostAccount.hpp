#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountSnapshot.hpp"
#include "base/Bytes.hpp"
#include "base/Published.hpp"

namespace brivel {

// What the host controller needs of the account service. The real one is the account store;
// tests give a scripted one.
class HostAccount {
public:
    virtual ~HostAccount() = default;

    // Any thread.
    virtual std::string deviceID() const = 0;
    // The bearer token as requests see it (any thread, read under the account's lock).
    virtual std::optional<std::string> currentToken() const = 0;

    // Main queue.
    virtual bool hasToken() const = 0;
    virtual std::optional<AccountSnapshot> snapshot() const = 0;
    // The handler sees every later change of the snapshot, on the main queue.
    [[nodiscard]] virtual Subscription subscribeSnapshot(
        std::function<void(const std::optional<AccountSnapshot>&)> handler) = 0;
    // Re-reads the account from the server; failures are the account's own business.
    virtual void refresh() = 0;
    // The devices of the current snapshot other than this computer that may watch it.
    virtual std::vector<AccountDevice> viewers() const = 0;
    // The pairing key shared with that device (any thread); nothing when none can be derived.
    virtual std::optional<Bytes> psk(const AccountDevice& device) = 0;
};

using HostAccountPtr = std::shared_ptr<HostAccount>;

}  // namespace brivel
