#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/AccountStore.hpp"
#include "base/Queue.hpp"
#include "devstack/UsbDeviceGateway.hpp"
#include "host/HostController.hpp"
#include "platform/Pasteboard.hpp"
#include "support/account/FakeAccountServer.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "support/links/Recorder.hpp"
#include "support/relay/FakeRelay.hpp"
#include "support/usbmux/FakeUsbmuxd.hpp"
#include "viewer/ViewerAccount.hpp"

namespace brivel::e2e {

// What the host published and logged, as the test thread reads it.
struct HostState {
    std::vector<HostController::SortedSession> sessions;
    std::size_t readyPhones = 0;
    bool lanReady = false;
    std::optional<std::uint16_t> lanPort;  // the listener's, once the controller made it
    int relayOnline = 0;
    // "Channel closed over <transport>: <reason>" lines of the host's log, in order.
    std::vector<std::string> channelCloses;
};

// The host program on its real Linux services, as brivel-host builds it, with only its outside
// world on loopback: the account server (over the real libcurl transport, the keychain in
// memory), the relay and usbmuxd. The account holds this host, signed in by e-mail code like a
// user would, and one viewer device whose key pair the test owns.
class LiveHost {
public:
    // The main queue is a thread of its own unless one is given (Qt's, for the clipboard); the
    // sessions' clipboard comes from `makePasteboard`, run on the main queue (none: no clipboard).
    explicit LiveHost(QueuePtr mainQueue = nullptr, std::function<std::shared_ptr<Pasteboard>()> makePasteboard = {});
    ~LiveHost();
    LiveHost(const LiveHost&) = delete;
    LiveHost& operator=(const LiveHost&) = delete;

    // Set before start(): runs on the main queue once the sessions' desktop services exist, so a
    // caller can wrap them (a benchmark timing the sound path, say).
    std::function<void(StreamSession::Dependencies&)> adjustDesktop;
    // Set before start(): the sessions' on-screen overlays, made on the main queue (none: none).
    std::function<ControlOverlayPtr()> makeOverlay;
    // Set before start(): the account's keychain (an in-memory one unless given).
    KeychainPtr keychain = std::make_shared<testing::FakeKeychain>();

    // Signs in, builds the controller and starts it. A failure comes back as a sentence.
    std::optional<std::string> start();
    // Signs the host out, which ends every session and closes every channel with a reason the
    // viewer hears, waits for that, and lets the controller go on its main queue. False when
    // the controller or the account store outlived their last owner. Only the first call acts.
    bool stop();

    // The viewer device on the account.
    const tools::ViewerIdentity& viewer() const { return viewer_; }
    // The pairing key that viewer derives for this host from the account, as the viewer app does.
    std::optional<Bytes> viewerPairingKey() const;

    std::string relayURL() const { return relay_.baseURL(); }
    const test::FakeRelay& relay() const { return relay_; }
    // Where a viewer plugs in a USB device (tools::connectUsbmux to that socket).
    const std::string& usbDevices() const { return devices_->path(); }
    const std::string& hostID() const { return hostID_; }
    // The signed-in account store; its calls belong on the main queue (onMain).
    const AccountStorePtr& store() const { return store_; }

    HostState state() const;
    bool waitFor(const std::function<bool(const HostState&)>& condition,
                 std::chrono::seconds limit = std::chrono::seconds(20)) const;

    // Runs `work` on the host's main queue and waits for its result; a main queue that does not
    // get to it within a minute fails the test instead of hanging it.
    template <class Work>
    auto onMain(Work work) {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        main_->async([task] { (*task)(); });
        if (result.wait_for(kPatience) != std::future_status::ready)
            throw std::runtime_error("the host's main queue did not run a task within a minute");
        return result.get();
    }

private:
    std::optional<std::string> signIn();
    void watch();
    void record(const std::function<void(HostState&)>& change) { recorder_.update(change); }

    static constexpr const char* kEmail = "e2e@brivel.test";
    static constexpr std::chrono::seconds kPatience{60};

    testing::FakeAccountServer accounts_;
    test::FakeRelay relay_;
    test::FakeUsbmuxd usbmuxd_;
    std::unique_ptr<tools::UsbDeviceGateway> devices_;
    tools::ViewerIdentity viewer_;

    QueuePtr main_;
    std::function<std::shared_ptr<Pasteboard>()> makePasteboard_;
    AccountStorePtr store_;
    HostControllerPtr controller_;
    std::string hostID_;
    std::vector<Subscription> subscriptions_;  // main queue
    bool stopped_ = false;
    bool released_ = false;

    testing::Recorder<HostState> recorder_;
};

}  // namespace brivel::e2e
