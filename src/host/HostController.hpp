#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountSnapshot.hpp"
#include "base/Locked.hpp"
#include "base/Published.hpp"
#include "base/Queue.hpp"
#include "host/HostAccount.hpp"
#include "host/HostPair.hpp"
#include "host/LanListener.hpp"
#include "host/UsbWatcher.hpp"
#include "net/ByteLink.hpp"
#include "net/TransportKind.hpp"
#include "platform/ComputerName.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Permissions.hpp"
#include "platform/ServiceAdvertiser.hpp"
#include "session/SessionSnapshot.hpp"

namespace brivel {

// The hub of the host: it owns the LAN listener and its advertisement, the USB watcher, the
// account subscription and the timers that keep permissions and the account fresh, and it
// publishes what the views show. Published values are written on the main queue only.
class HostController : public std::enable_shared_from_this<HostController> {
public:
    // A channel's identity: the address of its channel object.
    using ChannelID = const void*;
    struct ReadyPhone {
        std::string name;
        TransportKind kind = TransportKind::lan;
        bool operator==(const ReadyPhone&) const = default;
    };
    struct SortedSession {
        std::string key;  // pair id
        SessionSnapshot snap;
        bool operator==(const SortedSession&) const = default;
    };

    struct Dependencies {
        QueuePtr mainQueue;
        // Makes the host's serial queues ("brivel.net").
        std::function<QueuePtr(std::string label)> makeQueue;
        HostAccountPtr account;
        PermissionsPtr permissions;
        LoginItemPtr loginItem;
        ComputerNamePtr computerName;
        ServiceAdvertiserPtr advertiser;
        LanListenerFactory makeListener;
        std::function<UsbWatcherPtr()> makeUsbWatcher;
    };

    static constexpr const char* serviceType = "_brivel._tcp";
    static constexpr double lanRetrySeconds = 3.0;
    static constexpr double permissionSeconds = 2.0;
    static constexpr double heartbeatSeconds = 20.0;

    // Reads the permissions and the login item; starts nothing.
    static std::shared_ptr<HostController> create(Dependencies dependencies);
    virtual ~HostController();

    // Once, on the main queue, when the program has finished launching.
    void start();

    // Main queue.
    void refreshPermissions();
    void setLaunchAtLogin(bool on);
    void requestInputAccess();
    void requestScreenAccess();
    // Live sessions by viewer name, then pair id: the one order every view and overlay uses.
    std::vector<SortedSession> sortedSessions() const;

    const std::string& hostID() const { return hostID_; }
    const std::string& hostName() const { return hostName_; }
    const QueuePtr& netQueue() const { return netQueue_; }

    // What the views show. Written by the controller only.
    Published<std::vector<HostPair>> pairs;
    Published<bool> screenAccess;
    Published<bool> inputAccess;
    Published<int> usbPhones;
    Published<std::map<ChannelID, ReadyPhone>> readyPhones;
    Published<bool> lanReady;
    Published<int> relayOnline;
    Published<std::map<std::string, SessionSnapshot>> sessions;
    Published<bool> launchAtLogin;

protected:
    explicit HostController(Dependencies dependencies);

    // Every account snapshot, on the main queue, starting with the current one on a later turn.
    // Pairs, the pairing table and the relay hosts are built from it.
    virtual void accountChanged(const std::optional<AccountSnapshot>& snapshot);
    // Every link of every transport, on the network queue: each becomes a host-role secure
    // channel. Until channels are wired in, a link that reaches here is dropped, which closes it.
    virtual void accept(ByteLinkPtr link);

    const QueuePtr& mainQueue() const { return main_; }
    const HostAccountPtr& account() const { return account_; }

private:
    HostController(Dependencies dependencies, std::nullptr_t);
    void installAccountTokenProvider();
    void startLAN();
    void scheduleLAN();
    void lanFailed(const LanListener* failed);
    void watchUsb();
    void watchAccount();

    const QueuePtr main_;
    const PermissionsPtr permissions_;
    const LoginItemPtr loginItem_;
    const ServiceAdvertiserPtr advertiser_;
    const LanListenerFactory makeListener_;

    const std::string hostID_;
    const std::string hostName_;
    const QueuePtr netQueue_;
    const HostAccountPtr account_;
    // The pairing table the channels' key lookup reads from the network queue; replaced whole.
    Locked<std::map<std::string, HostPair>> pairLookup_;
    LanListenerPtr listener_;
    std::unique_ptr<Advertisement> advertisement_;
    const UsbWatcherPtr usb_;
    std::optional<Cancelable> permissionTimer_;
    std::optional<Cancelable> heartbeat_;
    Subscription accountWatch_;
};

using HostControllerPtr = std::shared_ptr<HostController>;

}  // namespace brivel
