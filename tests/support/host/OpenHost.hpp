#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/HostController.hpp"
#include "net/RelaySocket.hpp"

namespace brivel::test {

// The controller with its account and link entry points reachable from the test.
class OpenHost final : public HostController {
public:
    explicit OpenHost(Dependencies dependencies) : HostController(std::move(dependencies)) {}
    void deliverAccount(const std::optional<AccountSnapshot>& snapshot) { accountChanged(snapshot); }
    void deliverLink(ByteLinkPtr link) { accept(std::move(link)); }
};

// A relay that never answers: the pairs' relay hosts stay off the network.
class SilentRelaySocket final : public RelaySocket {
public:
    TransportKind kind() const override { return TransportKind::relay; }
    void start(QueuePtr) override {}
    void send(Bytes, std::function<void()> completion) override { completion(); }
    void sendText(std::string, std::function<void()> completion) override {
        if (completion) completion();
    }
    void dropQueuedData() override {}
    void close() override {
        if (auto report = std::exchange(onClose, nullptr)) report(std::nullopt);
    }
};

}  // namespace brivel::test
