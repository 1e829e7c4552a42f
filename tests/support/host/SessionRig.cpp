/*
 * Builds the host controller on fakes and drives it the way viewers and the account would. The
 * constructor routes log lines into logLines and grants both permissions before make wires every
 * dependency: the controller's own queues all resolve to net, each session gets a fresh
 * ManualQueue on the shared clock, and captures, overlays and relay sockets are kept as they are
 * made. Account changes and link arrivals are posted to main or net and then run on virtual time.
 */
#include "support/host/SessionRig.hpp"

#include "base/Log.hpp"
#include "support/desktop/FakeInputBackend.hpp"
#include "support/encoders/FakeAudioCompression.hpp"
#include "support/encoders/FakeVideoCompression.hpp"

namespace brivel::test {

std::vector<std::string> Viewer::endings() const {
    std::vector<std::string> out;
    for (const auto& message : *received)
        if (auto ended = message.as<ControlMessage::Ended>()) out.push_back(ended->reason);
    return out;
}

std::vector<SessionMode> Viewer::controlStates() const {
    std::vector<SessionMode> out;
    for (const auto& message : *received)
        if (auto state = message.as<ControlMessage::ControlState>()) out.push_back(state->mode);
    return out;
}

AccountDevice phone(std::string id, std::string name) {
    AccountDevice device;
    device.id = std::move(id);
    device.name = std::move(name);
    device.platform = AccountDevice::Platform::iphone;
    device.lastSeen = 1'700'000'000'000;
    return device;
}

SessionRig::SessionRig() {
    // The sink captures this, which is why the destructor clears it; log lines after that would
    // otherwise reach a destroyed rig.
    log::setSink([this](log::Level, std::string_view line) { logLines.emplace_back(line); });
    permissions->screen = true;
    permissions->input = true;
    host = make();
}

SessionRig::~SessionRig() {
    for (auto& channel : viewerChannels) channel->close("Test over");
    // Sign-out is posted to main like any other account change; the 11-second advance that follows
    // is what lets it and the timers after it play out before the sink is cleared.
    main->async([this] { host->deliverAccount(std::nullopt); });
    clock->advance(11);
    log::setSink({});
}

std::shared_ptr<OpenHost> SessionRig::make() {
    HostController::Dependencies d;
    d.mainQueue = main;
    // Whatever label the controller asks for, it gets the one net queue, so all its network work
    // runs in a single order on the rig's clock.
    d.makeQueue = [this](std::string) { return net; };
    d.account = account;
    d.permissions = permissions;
    d.loginItem = std::make_shared<FakeLoginItem>();
    d.computerName = std::make_shared<FakeComputerName>("Studio");
    d.advertiser = std::make_shared<FakeServiceAdvertiser>();
    d.makeListener = listeners.factory();
    d.makeUsbWatcher = [] { return std::make_shared<FakeUsbWatcher>(); };
    // Sessions instead get a new queue each, named by their label, still driven by the shared
    // clock.
    d.session.makeQueue = [this](std::string label) -> QueuePtr { return std::make_shared<ManualQueue>(label, clock); };
    d.session.displays = displays;
    d.session.makeCapture = [this]() -> ScreenCapturePtr {
        captures.push_back(std::make_shared<FakeScreenCapture>());
        return captures.back();
    };
    d.session.videoCompression = std::make_shared<fake::FakeVideoCompression>();
    d.session.audioCompression = std::make_shared<fake::FakeAudioCompression>();
    d.session.input = std::make_shared<FakeInputBackend>();
    d.session.power = std::make_shared<FakeDisplayPower>();
    d.makeOverlay = [this] {
        overlays.push_back(std::make_shared<RecordingOverlay>());
        return overlays.back();
    };
    d.makeRelaySocket = [this](const RelayRequest&) -> RelaySocketPtr {
        sockets.push_back(std::make_shared<FakeRelaySocket>());
        return sockets.back();
    };
    return std::make_shared<OpenHost>(std::move(d));
}

std::vector<std::string> SessionRig::hostCloses() const {
    std::vector<std::string> out;
    // rfind at position 0 is a prefix test: only lines that start with this text count.
    for (const auto& line : logLines)
        if (line.rfind("Channel closed over ", 0) == 0) out.push_back(line);
    return out;
}

void SessionRig::accountLists(std::vector<AccountDevice> devices) {
    AccountSnapshot snapshot;
    // Matches the fake account's device id, so viewers() leaves the host itself out of its list.
    snapshot.thisDevice = "HOST-DEVICE-ID";
    snapshot.devices = std::move(devices);
    main->async([this, snapshot] {
        // The published value is set before the host is told, so anything the host reads from the
        // account during accountChanged already sees the new snapshot.
        account->published.set(snapshot);
        host->deliverAccount(snapshot);
    });
    settle();
}

void SessionRig::signOut() {
    main->async([this] {
        account->published.set(std::nullopt);
        host->deliverAccount(std::nullopt);
    });
    settle();
}

Viewer SessionRig::connect(const std::string& pairID, TransportKind kind, std::string name) {
    Viewer v;
    std::tie(v.hostLink, v.viewerLink) = testing::MemoryLink::makePair(kind);
    v.channel = SecureChannel::make(SecureChannel::Role::viewer, v.viewerLink, net);
    v.channel->localViewerHello = ViewerHello{2, pairID, name, {}};
    // The viewer answers with the rig's key for its pair id whatever name the channel asks about;
    // keyOf supplies a fixed key when the account holds none.
    v.channel->lookupPSK = [this, pairID](const std::string&) -> std::optional<Bytes> { return keyOf(pairID); };
    // received and closed are shared pointers captured by value, so these callbacks keep writing
    // into the Viewer copy returned to the test.
    v.channel->onPacket = [received = v.received](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
        if (auto message = std::get_if<ControlMessage>(&packet)) received->push_back(*message);
    };
    v.channel->onClose = [closed = v.closed](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
        *closed = reason;
    };
    // The host's side is posted to net while the viewer's side starts at once; run then plays out
    // the handshake on both ends.
    net->async([this, link = v.hostLink] { host->deliverLink(link); });
    v.channel->start();
    viewerChannels.push_back(v.channel);
    run();
    return v;
}

void SessionRig::start(const Viewer& v, SessionMode mode) {
    v.channel->send(ControlMessage{ControlMessage::Start{mode, std::nullopt, v.hostLink->kind(), false}});
    run();
}

Bytes SessionRig::keyOf(const std::string& id) const {
    auto found = account->keys.find(id);
    // Ids without a stored key get a fixed 32-byte key instead of failing the lookup.
    return found == account->keys.end() ? Bytes(32, 0xEE) : found->second;
}

}  // namespace brivel::test
