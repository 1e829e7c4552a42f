#pragma once

#include <map>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Published.hpp"
#include "host/HostAccount.hpp"
#include "host/LanListener.hpp"
#include "host/UsbWatcher.hpp"

namespace brivel {

// An account whose token and snapshot the test sets; refreshes are counted, not run.
class FakeHostAccount final : public HostAccount {
public:
    explicit FakeHostAccount(std::string deviceID = "HOST-DEVICE-ID", const Queue* main = nullptr)
        : id(std::move(deviceID)), published(std::nullopt, main) {}

    std::string id;
    std::optional<std::string> token;
    Published<std::optional<AccountSnapshot>> published;
    int refreshes = 0;
    int subscriptions = 0;
    std::function<void()> onRefresh;    // called by every refresh, for order checks
    std::function<void()> onSubscribe;  // called by every subscription

    std::string deviceID() const override { return id; }
    std::optional<std::string> currentToken() const override { return token; }
    bool hasToken() const override { return token.has_value(); }
    std::optional<AccountSnapshot> snapshot() const override { return *published; }
    Subscription subscribeSnapshot(std::function<void(const std::optional<AccountSnapshot>&)> handler) override {
        ++subscriptions;
        if (onSubscribe) onSubscribe();
        return published.subscribe(std::move(handler));
    }
    void refresh() override {
        ++refreshes;
        if (onRefresh) onRefresh();
    }
    // Pairing keys by device id; a device without one has no key.
    std::map<std::string, Bytes> keys;
    std::vector<AccountDevice> viewers() const override {
        std::vector<AccountDevice> out;
        if (!*published) return out;
        for (const auto& device : (*published)->devices)
            if (device.id != (*published)->thisDevice && device.platform != AccountDevice::Platform::mac)
                out.push_back(device);
        return out;
    }
    std::optional<Bytes> psk(const AccountDevice& device) override {
        auto found = keys.find(device.id);
        if (found == keys.end()) return std::nullopt;
        return found->second;
    }
};

// A USB watcher the test drives: it reports what the test tells it to, on the caller's thread.
class FakeUsbWatcher final : public UsbWatcher {
public:
    int starts = 0;
    std::function<void()> onStart;
    void start() override {
        ++starts;
        if (onStart) onStart();
    }
};

// A listener whose fate the test decides. Reports go through its queue, as a real one's do.
class FakeLanListener final : public LanListener, public std::enable_shared_from_this<FakeLanListener> {
public:
    explicit FakeLanListener(std::uint16_t port) : port_(port) {}

    std::uint16_t port() const override { return port_; }
    void start(QueuePtr queue) override { queue_ = std::move(queue); }
    void cancel() override { canceled = true; }

    void becomeReady();
    void failWith(std::string error);
    void deliver(ByteLinkPtr link);

    bool started() const { return queue_ != nullptr; }
    bool canceled = false;

private:
    void report(std::function<void(FakeLanListener&)> event);
    std::uint16_t port_;
    QueuePtr queue_;
    bool failed_ = false;
};

// Makes listeners from a script: each creation takes the next entry (true: a listener, false:
// refused); when the script runs out every creation succeeds.
class FakeLanListenerFactory {
public:
    std::deque<bool> script;
    std::vector<std::shared_ptr<FakeLanListener>> made;  // the listeners created, in order
    std::vector<double> attempts;                       // clock times of every creation attempt
    std::function<double()> clock;
    std::function<void()> onCreate;                     // called on every attempt, for order checks

    LanListenerFactory factory();
};

}  // namespace brivel
