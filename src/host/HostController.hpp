#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountSnapshot.hpp"
#include "base/Locked.hpp"
#include "base/Published.hpp"
#include "base/Queue.hpp"
#include "host/ControlOverlay.hpp"
#include "host/HostAccount.hpp"
#include "host/HostPair.hpp"
#include "host/LanListener.hpp"
#include "host/UsbWatcher.hpp"
#include "net/ByteLink.hpp"
#include "net/RelayHost.hpp"
#include "net/SecureChannel.hpp"
#include "net/TransportKind.hpp"
#include "platform/ComputerName.hpp"
#include "platform/LoginItem.hpp"
#include "platform/Permissions.hpp"
#include "platform/ServiceAdvertiser.hpp"
#include "session/SessionSnapshot.hpp"
#include "session/StreamSession.hpp"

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
        // What every streaming session captures, encodes and injects with (its main queue is
        // the controller's).
        StreamSession::Dependencies session;
        // One overlay per live session.
        std::function<ControlOverlayPtr()> makeOverlay;
        // The relay hosts' sockets; empty for the real WebSocket.
        RelayHost::SocketFactory makeRelaySocket;
    };

    static constexpr const char* serviceType = "_brivel._tcp";
    static constexpr double lanRetrySeconds = 3.0;
    // LAN connections still in their handshake, at most. Each holds a socket and a little state
    // for up to the 12-second handshake deadline, and until it has proved it knows a pairing key
    // anyone on the network can open them. Over the bound a newer one closes the oldest silent
    // one (no handshake bytes yet) of the address with the most waiting: a machine that floods
    // the port displaces its own connections, not a viewer's.
    static constexpr std::size_t maxLanHandshakes = 64;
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
    // The Mac's user switches a live session between viewing and control.
    void setSessionMode(const std::string& pairID, SessionMode mode);
    // The Mac's user ends a live session; its viewer is told why. Nothing without a live session.
    void endSession(const std::string& pairID);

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
    // channel.
    virtual void accept(ByteLinkPtr link);

    const QueuePtr& mainQueue() const { return main_; }
    const HostAccountPtr& account() const { return account_; }

    // Pairs and relays (HostPairs.cpp).
    void startRelay(const HostPair& pair);
    void departPair(const HostPair& pair);
    void countRelaysOnline();

    // Channels and sessions (HostChannels.cpp).
    void unknownDevice();
    void channelReady(const SecureChannel::Ptr& channel);
    void channelPacket(const SecureChannel::Ptr& channel, const SecureChannel::Packet& packet);
    void channelClosed(const SecureChannel::Ptr& channel, const std::optional<std::string>& reason);
    void startSession(const SecureChannel::Ptr& channel, SessionMode mode, std::optional<std::uint32_t> displayID,
                      bool audio);
    void watchSession(const StreamSessionPtr& session, const std::string& pairID);
    void removeSession(const std::string& pairID);
    void publishLiveSessions();
    // The live session whose current channel is this one; any queue.
    StreamSessionPtr sessionOn(const SecureChannel::Ptr& channel) const;
    ControlOverlayPtr overlay(const std::string& pairID);
    void arrangeOverlays();

private:
    HostController(Dependencies dependencies, std::nullptr_t);
    void installAccountTokenProvider();
    void startLAN();
    void scheduleLAN();
    void lanFailed(const LanListener* failed, const std::string& error);
    struct LanHandshake {
        std::weak_ptr<SecureChannel> channel;
        std::string address;
    };
    void limitLanHandshakes(const SecureChannel::Ptr& channel);
    std::deque<LanHandshake>::iterator handshakeToClose();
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

    const StreamSession::Dependencies sessionDependencies_;
    const std::function<ControlOverlayPtr()> makeOverlay_;
    const RelayHost::SocketFactory makeRelaySocket_;
    // Main queue.
    std::map<std::string, std::shared_ptr<RelayHost>> relays_;
    std::map<std::string, bool> relayStates_;
    std::map<ChannelID, SecureChannel::Ptr> channels_;
    std::map<std::string, StreamSessionPtr> streamSessions_;
    std::map<std::string, ControlOverlayPtr> overlays_;
    double lastMissRefresh_ = -1e300;  // long ago: the first miss refreshes
    // What the log last said about the LAN listener: each change is told once, not each retry.
    enum class LanLogged { nothing, ready, down };
    LanLogged lanLogged_ = LanLogged::nothing;
    // Network queue: the LAN channels accepted and not yet through their handshake, oldest first,
    // with the address each came from.
    std::deque<LanHandshake> lanHandshakes_;
    // The values of streamSessions_, for the network queue.
    Locked<std::vector<StreamSessionPtr>> liveSessions_;
};

using HostControllerPtr = std::shared_ptr<HostController>;

}  // namespace brivel
