#include "LiveHost.hpp"

#include <cstdio>
#include <thread>

#include "account/CurlHttpTransport.hpp"
#include "base/Crypto.hpp"
#include "base/Log.hpp"
#include "host/LinuxHost.hpp"
#include "net/Relay.hpp"
#include "net/WebSocketLink.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel::e2e {

namespace {

constexpr const char* kChannelClosed = "Channel closed over ";

// The host's relay sockets go to the loopback relay: the same request (room, token headers) with
// the compiled-in base URL swapped for the loopback one.
RelayHost::SocketFactory loopbackRelaySockets(std::string baseURL) {
    return [baseURL = std::move(baseURL)](const RelayRequest& request) -> RelaySocketPtr {
        RelayRequest loopback = request;
        const std::string& compiledIn = relayBase();
        if (request.url.rfind(compiledIn, 0) == 0) loopback.url = baseURL + request.url.substr(compiledIn.size());
        return std::make_shared<WebSocketLink>(std::move(loopback));
    };
}

}  // namespace

LiveHost::LiveHost(QueuePtr mainQueue, std::function<std::shared_ptr<Pasteboard>()> makePasteboard)
    : main_(mainQueue ? std::move(mainQueue) : makeThreadQueue("brivel.main")),
      makePasteboard_(std::move(makePasteboard)) {
    devices_ = std::make_unique<tools::UsbDeviceGateway>(usbmuxd_, usbmuxd_.path() + ".devices");
}

LiveHost::~LiveHost() { stop(); }

std::optional<std::string> LiveHost::start() {
    // The host's log stays visible on standard error, and the test reads how channels closed.
    log::setSink([this](log::Level, std::string_view line) {
        std::fprintf(stderr, "host: %.*s\n", int(line.size()), line.data());
        if (line.rfind(kChannelClosed, 0) == 0)
            record([&](HostState& s) { s.channelCloses.emplace_back(line); });
    });
    if (auto failure = signIn()) return failure;

    const std::string failure = onMain([this]() -> std::string {
        LinuxHostOptions options;
        options.usbmuxdSocket = usbmuxd_.path();
        auto dependencies = linuxHostDependencies(main_, store_, options);
        // The host's own Avahi tests browse the one private daemon; hosts coming and going there
        // keep their browse from ever settling. The viewer here needs no discovery.
        dependencies.advertiser = std::make_shared<FakeServiceAdvertiser>();
        if (auto missing = addLinuxDesktop(dependencies); !missing.empty()) return missing.front();
        if (makePasteboard_) dependencies.session.pasteboard = makePasteboard_();
        if (adjustDesktop) adjustDesktop(dependencies.session);
        dependencies.makeOverlay = makeOverlay;
        auto makeListener = std::move(dependencies.makeListener);
        dependencies.makeListener = [this, makeListener](const QueuePtr& net) {
            LanListenerPtr listener = makeListener(net);
            if (listener) record([port = listener->port()](HostState& s) { s.lanPort = port; });
            return listener;
        };
        dependencies.makeRelaySocket = loopbackRelaySockets(relay_.baseURL());
        controller_ = HostController::create(std::move(dependencies));
        hostID_ = controller_->hostID();
        watch();
        controller_->start();
        return {};
    });
    if (!failure.empty()) return "the desktop is incomplete: " + failure;
    return std::nullopt;
}

std::optional<std::string> LiveHost::signIn() {
    accounts_.createAccount(kEmail, "Tester");
    const auto keys = crypto::X25519KeyPair::generate();
    AccountDevice phone;
    phone.id = "e2e-viewer";
    phone.name = "Test iPhone";
    phone.platform = AccountDevice::Platform::iphone;
    phone.model = "iPhone";
    phone.publicKey = base64Encode(keys.publicKey);
    viewer_ = tools::ViewerIdentity{phone.id, keys.privateKey, accounts_.addDevice(kEmail, phone)};

    AccountConfig config;
    config.serverOrigin = accounts_.origin();
    store_ = onMain([&] {
        return AccountStore::create({main_, keychain, nullptr, std::make_shared<CurlHttpTransport>()}, config);
    });
    // Completions run on the main queue; this thread only waits for them, a minute at most.
    auto step = [](auto begin) -> std::optional<AccountError> {
        auto done = std::make_shared<std::promise<std::optional<AccountError>>>();
        auto result = done->get_future();
        begin([done](std::optional<AccountError> error) { done->set_value(std::move(error)); });
        if (result.wait_for(kPatience) != std::future_status::ready)
            return AccountError{"the account server did not answer within a minute"};
        return result.get();
    };
    if (auto error = step([&](AccountStore::Done done) { store_->startEmail(kEmail, std::move(done)); }))
        return "e-mail sign-in did not start: " + error->message;
    const auto code = accounts_.emailCode(kEmail);
    if (!code) return std::string("the account server e-mailed no code");
    if (auto error = step([&](AccountStore::Done done) { store_->verifyEmail(kEmail, *code, std::move(done)); }))
        return "the e-mailed code was refused: " + error->message;
    return std::nullopt;
}

// Main queue: every published value the tests wait on, copied under the lock.
void LiveHost::watch() {
    auto sessions = [this] {
        auto sorted = controller_->sortedSessions();
        record([&](HostState& s) { s.sessions = std::move(sorted); });
    };
    auto phones = [this] {
        const std::size_t count = controller_->readyPhones->size();
        record([&](HostState& s) { s.readyPhones = count; });
    };
    auto lan = [this] {
        const bool ready = *controller_->lanReady;
        record([&](HostState& s) { s.lanReady = ready; });
    };
    auto relays = [this] {
        const int online = *controller_->relayOnline;
        record([&](HostState& s) { s.relayOnline = online; });
    };
    subscriptions_.push_back(controller_->sessions.subscribe([sessions](const auto&) { sessions(); }));
    subscriptions_.push_back(controller_->readyPhones.subscribe([phones](const auto&) { phones(); }));
    subscriptions_.push_back(controller_->lanReady.subscribe([lan](const auto&) { lan(); }));
    subscriptions_.push_back(controller_->relayOnline.subscribe([relays](const auto&) { relays(); }));
    sessions();
    phones();
    lan();
    relays();
}

bool LiveHost::stop() {
    if (stopped_) return released_;
    stopped_ = true;
    if (controller_) {
        // Signed out, the host ends each session with a reason the viewer is told, closes the
        // channels and stops the relay hosts.
        onMain([this] { store_->clearLocal(); });
        if (!waitFor([](const HostState& s) { return s.sessions.empty() && s.readyPhones == 0; })) {
            const HostState s = state();
            std::fprintf(stderr, "LiveHost: still %zu session(s) and %zu ready phone(s) after signing out\n",
                         s.sessions.size(), s.readyPhones);
        }
        if (!relay_.waitUntil([](const test::FakeRelay::Stats& stats) { return stats.hostsOnline == 0; }))
            std::fprintf(stderr, "LiveHost: the relay hosts stayed online after signing out\n");
    }
    std::weak_ptr<HostController> controller = controller_;
    std::weak_ptr<AccountStore> store = store_;
    const QueuePtr net = controller_ ? controller_->netQueue() : nullptr;
    onMain([this] {
        subscriptions_.clear();
        controller_.reset();
        store_.reset();
    });
    onMain([] {});  // whatever the last owners queued there has run
    // A callback on the network queue (a channel closing) holds what it locked from its weak
    // reference until it returns, and may hand the last reference to the main queue: a moment, not
    // a leak. Each round waits for both queues to run what they were given.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (!controller.expired() || !store.expired()) && std::chrono::steady_clock::now() < end;) {
        if (net) testing::drain(*net);
        testing::drain(*main_);
    }
    setAccountTokenProvider({});
    log::setSink({});
    released_ = controller.expired() && store.expired();
    return released_;
}

std::optional<Bytes> LiveHost::viewerPairingKey() const {
    auto fetched = tools::fetchAccount(accounts_.origin(), viewer_.token);
    const auto* account = std::get_if<AccountSnapshot>(&fetched);
    return account ? tools::pairingKeyFor(*account, viewer_, hostID_) : std::nullopt;
}

HostState LiveHost::state() const {
    return recorder_.snapshot();
}

bool LiveHost::waitFor(const std::function<bool(const HostState&)>& condition, std::chrono::seconds limit) const {
    return recorder_.waitFor(condition, limit);
}

}  // namespace brivel::e2e
