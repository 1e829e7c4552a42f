/*
 * Adapts the account store to the interface the host controller depends on: each override forwards
 * to the held store, and `hasToken` reduces the store's token to whether one is present.
 */
#pragma once

#include "account/AccountStore.hpp"
#include "host/HostAccount.hpp"

namespace brivel {

// The account store as the host controller sees it.
class AccountStoreHostAccount final : public HostAccount {
public:
    explicit AccountStoreHostAccount(AccountStorePtr store) : store_(std::move(store)) {}

    std::string deviceID() const override { return store_->deviceID(); }
    std::optional<std::string> currentToken() const override { return store_->currentToken(); }
    // Only asks whether the store holds a token at all.
    bool hasToken() const override { return store_->token().has_value(); }
    std::optional<AccountSnapshot> snapshot() const override { return store_->snapshot(); }
    Subscription subscribeSnapshot(std::function<void(const std::optional<AccountSnapshot>&)> handler) override {
        return store_->subscribeSnapshot(std::move(handler));
    }
    void refresh() override { store_->refresh(); }
    std::vector<AccountDevice> viewers() const override { return store_->viewers(); }
    std::optional<Bytes> psk(const AccountDevice& device) override { return store_->psk(device); }

    // Gives code that needs more than the `HostAccount` interface the wrapped store; the reference
    // is valid while this object lives.
    const AccountStorePtr& store() const { return store_; }

private:
    AccountStorePtr store_;
};

}  // namespace brivel
