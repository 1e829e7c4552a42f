#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ManualQueue.hpp"
#include "host/ControlOverlay.hpp"
#include "net/RelaySocket.hpp"
#include "support/desktop/FakeDisplays.hpp"
#include "support/desktop/FakeScreenCapture.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/host/OpenHost.hpp"
#include "support/links/MemoryLink.hpp"

namespace brivel::test {

// A relay socket the test opens and closes.
class FakeRelaySocket final : public RelaySocket {
public:
    TransportKind kind() const override { return TransportKind::relay; }
    void start(QueuePtr queue) override { queue_ = std::move(queue); }
    void send(Bytes, std::function<void()> completion) override { completion(); }
    void sendText(std::string, std::function<void()> completion) override {
        if (completion) completion();
    }
    void dropQueuedData() override {}  // sends complete at once: nothing waits
    void close() override { report(std::nullopt); }
    void open() {
        queue_->async([this] {
            if (onReady) onReady();
        });
    }
    void report(std::optional<std::string> reason) {
        closed = true;
        if (auto callback = std::exchange(onClose, nullptr)) callback(reason);
    }
    bool closed = false;

private:
    QueuePtr queue_;
};

class RecordingOverlay final : public ControlOverlay {
public:
    void show(const SessionSnapshot& snapshot) override { shown.push_back(snapshot); }
    int slot() const override { return slot_; }
    void setSlot(int slot) override {
        slot_ = slot;
        ++slotChanges;
    }
    void hide() override { hidden = true; }

    std::vector<SessionSnapshot> shown;
    int slotChanges = 0;
    bool hidden = false;

private:
    int slot_ = 0;
};

// One viewer connection: its channel, what reached it and how the host's end closed.
struct Viewer {
    std::shared_ptr<testing::MemoryLink> hostLink, viewerLink;
    SecureChannel::Ptr channel;
    std::shared_ptr<std::vector<ControlMessage>> received = std::make_shared<std::vector<ControlMessage>>();
    std::shared_ptr<std::optional<std::optional<std::string>>> closed =
        std::make_shared<std::optional<std::optional<std::string>>>();

    std::vector<std::string> endings() const;
    // The modes the host told this viewer, in order.
    std::vector<SessionMode> controlStates() const;
};

// A phone of the account, seen recently.
AccountDevice phone(std::string id, std::string name);

// The host controller with live sessions on fakes of every desktop service, all on virtual time,
// and viewers that reach it over in-memory links through real secure channels. Both permissions
// are granted; the log is kept for hostCloses().
class SessionRig {
public:
    SessionRig();
    // Channels and sessions hold themselves until they end: hangs up every viewer and signs out,
    // then lets the grace periods run out, so nothing outlives the rig.
    ~SessionRig();
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    void run() { clock->runUntilIdle(); }
    // Long enough for a departing viewer's last record to be seen written.
    void settle() {
        run();
        clock->advance(0.1);
    }
    // How the host's end of channels closed, from its log.
    std::vector<std::string> hostCloses() const;

    // The account lists these phones; each has the key keys[id].
    void accountLists(std::vector<AccountDevice> devices);
    void signOut();

    Viewer connect(const std::string& pairID, TransportKind kind = TransportKind::lan, std::string name = "Pocket");
    void start(const Viewer& v, SessionMode mode = SessionMode::view);
    Bytes keyOf(const std::string& id) const;

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main", clock);
    std::shared_ptr<ManualQueue> net = std::make_shared<ManualQueue>("brivel.net", clock);
    std::shared_ptr<FakeHostAccount> account = std::make_shared<FakeHostAccount>("HOST-DEVICE-ID", main.get());
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeDisplays> displays = FakeDisplays::single();
    FakeLanListenerFactory listeners;
    std::vector<std::shared_ptr<FakeScreenCapture>> captures;
    std::vector<std::shared_ptr<RecordingOverlay>> overlays;
    std::vector<std::shared_ptr<FakeRelaySocket>> sockets;
    std::vector<std::string> logLines;
    std::vector<SecureChannel::Ptr> viewerChannels;
    std::shared_ptr<OpenHost> host;

private:
    std::shared_ptr<OpenHost> make();
};

}  // namespace brivel::test
