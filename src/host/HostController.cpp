/*
 * Builds the host controller from its dependencies, refusing an incomplete set, then starts it:
 * token provider, LAN listener, USB watcher, account subscription and the periodic permission and
 * account timers. Callbacks from the listener, the USB watcher and the account capture only a weak
 * pointer and hop to the main queue, or the network queue for links, before touching state, so a
 * destroyed controller ignores them. A LAN listener that cannot be made or fails is dropped and
 * retried after `lanRetrySeconds`, and reports from a replaced listener are told apart by its
 * address. Permission and login-item state is mirrored into published values the views read.
 */
#include "host/HostController.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "base/Log.hpp"
#include "net/Relay.hpp"

namespace brivel {

namespace {

std::string secondsText(double seconds) {
    char text[32];
    // `%g` drops a zero fraction, so 3.0 prints as "3".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string nameOrMac(const ComputerNamePtr& computerName) {
    auto name = computerName ? computerName->localizedName() : std::nullopt;
    // An empty localized name counts as none, so the host is then called "Mac".
    return name && !name->empty() ? *name : std::string("Mac");
}

HostController::Dependencies checked(HostController::Dependencies dependencies) {
    // The computer name, session dependencies, overlay factory and relay socket factory may be
    // left empty; every other dependency is required.
    const bool complete = dependencies.mainQueue && dependencies.makeQueue && dependencies.account &&
                          dependencies.permissions && dependencies.loginItem && dependencies.advertiser &&
                          dependencies.makeListener && dependencies.makeUsbWatcher;
    if (!complete) throw std::invalid_argument("HostController: a dependency is missing");
    return dependencies;
}

}  // namespace

std::shared_ptr<HostController> HostController::create(Dependencies dependencies) {
    // `new` rather than `make_shared`, because the constructor is not public.
    return std::shared_ptr<HostController>(new HostController(std::move(dependencies)));
}

// Member order is creation order: the published values first (reading permissions and the
// login item), then the identity, the network queue, the account, the tables and the watcher.
HostController::HostController(Dependencies given)
    : HostController(checked(std::move(given)), nullptr) {}

// Reached only through `checked`, so the initializers below can dereference the permissions, login
// item and account without a null test.
HostController::HostController(Dependencies d, std::nullptr_t)
    : pairs({}, d.mainQueue.get()),
      screenAccess(d.permissions->screenCaptureAllowed(), d.mainQueue.get()),
      inputAccess(d.permissions->inputAllowed(), d.mainQueue.get()),
      usbPhones(0, d.mainQueue.get()),
      readyPhones({}, d.mainQueue.get()),
      lanReady(false, d.mainQueue.get()),
      relayOnline(0, d.mainQueue.get()),
      sessions({}, d.mainQueue.get()),
      launchAtLogin(d.loginItem->isEnabled(), d.mainQueue.get()),
      main_(d.mainQueue),
      permissions_(d.permissions),
      loginItem_(d.loginItem),
      advertiser_(d.advertiser),
      makeListener_(d.makeListener),
      hostID_(d.account->deviceID()),
      hostName_(nameOrMac(d.computerName)),
      netQueue_(d.makeQueue("brivel.net")),
      account_(d.account),
      usb_(d.makeUsbWatcher()),
      sessionDependencies_(d.session),
      makeOverlay_(d.makeOverlay),
      makeRelaySocket_(d.makeRelaySocket) {}

HostController::~HostController() {
    // The timers' closures would otherwise keep firing as no-ops for as long as the main queue
    // runs.
    if (permissionTimer_) permissionTimer_->cancel();
    if (heartbeat_) heartbeat_->cancel();
    if (listener_) listener_->cancel();
}

void HostController::start() {
    // Before anything can build a relay request: requests take the token from this provider.
    installAccountTokenProvider();
    startLAN();
    watchUsb();
    // The callbacks are installed by `watchUsb` first, so no device event arrives unhandled.
    usb_->start();
    watchAccount();

    std::weak_ptr<HostController> weak = weak_from_this();
    // Both timers capture the controller weakly, so their repetition never keeps it alive.
    permissionTimer_ = main_->every(permissionSeconds, [weak] {
        if (auto self = weak.lock()) self->refreshPermissions();
    });
    heartbeat_ = main_->every(heartbeatSeconds, [weak] {
        auto self = weak.lock();
        if (self && self->account_->hasToken()) self->account_->refresh();
    });
    // Once at start, signed in or not: a stored token may have expired meanwhile.
    account_->refresh();
}

void HostController::installAccountTokenProvider() {
    std::weak_ptr<HostAccount> account = account_;
    setAccountTokenProvider([account]() -> std::optional<std::string> {
        // Held weakly: once the account is gone the provider yields no token rather than keeping
        // the account alive.
        if (auto alive = account.lock()) return alive->currentToken();
        return std::nullopt;
    });
}

void HostController::watchUsb() {
    std::weak_ptr<HostController> weak = weak_from_this();
    QueuePtr main = main_;
    usb_->onDevicesChanged = [weak, main](std::size_t count) {
        log::info("USB devices: " + std::to_string(count));
        main->async([weak, count] {
            if (auto self = weak.lock()) self->usbPhones.set(int(count));
        });
    };
    QueuePtr net = netQueue_;
    usb_->onLink = [weak, net](ByteLinkPtr link) {
        log::info("USB tunnel opened");
        // When the controller is gone the link is dropped; otherwise it is accepted on the network
        // queue, as the LAN listener's links are.
        if (!weak.lock()) return;
        net->async([weak, link = std::move(link)]() mutable {
            if (auto self = weak.lock()) self->accept(std::move(link));
        });
    };
}

void HostController::watchAccount() {
    std::weak_ptr<HostController> weak = weak_from_this();
    QueuePtr main = main_;
    // Every value goes through the main queue, the current one included, so none arrives
    // while start() runs and they arrive in the order they were published.
    auto deliver = [weak, main](std::optional<AccountSnapshot> snapshot) {
        main->async([weak, snapshot = std::move(snapshot)] {
            if (auto self = weak.lock()) self->accountChanged(snapshot);
        });
    };
    deliver(account_->snapshot());
    accountWatch_ = account_->subscribeSnapshot(deliver);
}

void HostController::startLAN() {
    LanListenerPtr listener = makeListener_(netQueue_);
    // A null listener means the factory could not make one; the log speaks once per change into
    // the down state, not at each retry.
    if (!listener) {
        if (lanLogged_ != LanLogged::down) {
            lanLogged_ = LanLogged::down;
            log::info("LAN listener could not be created; trying again every " + secondsText(lanRetrySeconds) + " s");
        }
        scheduleLAN();
        return;
    }
    auto advertisement = advertiser_->advertise(ServiceRecord{hostName_, serviceType, listener->port(), {{"id", hostID_}}});

    std::weak_ptr<HostController> weak = weak_from_this();
    QueuePtr main = main_;
    // Used only as an identity to compare with `listener_`; it is dereferenced only after that
    // comparison matches.
    const LanListener* identity = listener.get();
    listener->onReady = [weak, main, identity] {
        main->async([weak, identity] {
            auto self = weak.lock();
            // A report of a listener that was already replaced says nothing about the current one.
            if (!self || self->listener_.get() != identity) return;
            self->lanReady.set(true);
            if (self->lanLogged_ != LanLogged::ready) {
                self->lanLogged_ = LanLogged::ready;
                log::info("LAN listener ready on port " + std::to_string(identity->port()));
            }
        });
    };
    listener->onFailed = [weak, main, identity](const std::string& error) {
        main->async([weak, identity, error] {
            if (auto self = weak.lock()) self->lanFailed(identity, error);
        });
    };
    listener->onConnection = [weak](ByteLinkPtr link) {
        if (auto self = weak.lock()) self->accept(std::move(link));
    };

    // A replaced listener is canceled; any report it still delivers fails the identity check.
    if (listener_) listener_->cancel();
    listener_ = listener;
    advertisement_ = std::move(advertisement);
    // Started last, so its first report finds `listener_` already pointing at it.
    listener->start(netQueue_);
}

void HostController::lanFailed(const LanListener* failed, const std::string& error) {
    // A failure of a listener already replaced or cleared changes nothing.
    if (listener_.get() != failed) return;
    if (lanLogged_ != LanLogged::down) {
        lanLogged_ = LanLogged::down;
        log::info("LAN listener failed: " + error + "; trying again every " + secondsText(lanRetrySeconds) + " s");
    }
    lanReady.set(false);
    listener_->cancel();
    listener_.reset();
    advertisement_.reset();  // the next listener is announced with its own port
    scheduleLAN();
}

void HostController::scheduleLAN() {
    std::weak_ptr<HostController> weak = weak_from_this();
    main_->after(lanRetrySeconds, [weak] {
        if (auto self = weak.lock()) self->startLAN();
    });
}

void HostController::refreshPermissions() {
    // Both read before either is written, so a view never sees one fresh and one stale value.
    const bool screen = permissions_->screenCaptureAllowed();
    const bool input = permissions_->inputAllowed();
    // Unchanged values are not written: views are not woken every two seconds.
    screenAccess.set(screen);
    inputAccess.set(input);
    launchAtLogin.set(loginItem_->isEnabled());
}

void HostController::setLaunchAtLogin(bool on) {
    // Each returns an error message on failure and nothing on success.
    const auto failure = on ? loginItem_->enable() : loginItem_->disable();
    if (failure) log::process("Mirrova: login item change failed: " + *failure);
    // Always written, so a switch the user flipped snaps back to the real state.
    if (!launchAtLogin.set(loginItem_->isEnabled())) launchAtLogin.republish();
}

void HostController::requestInputAccess() {
    permissions_->requestInputAccess();
    permissions_->openSettings(Permissions::Pane::accessibility);
}

void HostController::requestScreenAccess() {
    // The settings pane opens only when the request itself returns false.
    if (!permissions_->requestScreenAccess()) permissions_->openSettings(Permissions::Pane::screenCapture);
}

std::vector<HostController::SortedSession> HostController::sortedSessions() const {
    std::vector<SortedSession> sorted;
    sorted.reserve(sessions->size());
    for (const auto& [key, snap] : *sessions) sorted.push_back({key, snap});
    std::sort(sorted.begin(), sorted.end(), [](const SortedSession& a, const SortedSession& b) {
        // Ties on viewer name are broken by pair id, so the order is total: two "Ann" sessions
        // with keys "b" and "a" come out as "a", "b", with "Bob" after both.
        return std::tie(a.snap.viewerName, a.key) < std::tie(b.snap.viewerName, b.key);
    });
    return sorted;
}

}  // namespace brivel
