// Live sessions through the real host: the controller as brivel-host builds it, capturing the
// test X server and sound server, and a viewer on the project's own viewer-side code that checks
// what it would show and play, over each transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "LiveHost.hpp"
#include "LiveViewer.hpp"
#include "ScreenPattern.hpp"
#include "StreamDecoding.hpp"
#include "TonePlayer.hpp"
#include "net/UsbmuxPacket.hpp"
#include "platform/Services.hpp"
#include "support/desktop/TextFieldApp.hpp"
#include "support/desktop/XServers.hpp"
#include "platform/linux/x11/X11Displays.hpp"

namespace brivel {

// Test names show the transport by its word, not the enum's bytes.
void PrintTo(TransportKind kind, std::ostream* out) { *out << label(kind); }

namespace e2e {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using Check = std::function<std::optional<std::string>(const ViewerLog&)>;

constexpr std::size_t kBatch = 32;
constexpr double kToneHertz = 1000;
constexpr float kToneAmplitude = 0.5f;

// Runs the check on what the viewer received, again each time more has arrived, until it passes
// or the time is up; then the last problem it found.
std::optional<std::string> eventually(const LiveViewer& viewer, const Check& check, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const ViewerLog log = viewer.log();
        auto problem = check(log);
        if (!problem) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (log.closed) return *problem + " (and the channel closed)";
        if (left.count() <= 0) return problem;
        const std::size_t seen = log.packets.size();
        viewer.waitFor([seen](const ViewerLog& now) { return now.packets.size() > seen || now.closed; }, left);
        // Each look decodes the whole stream again: let a batch gather first (a quarter second
        // at most), so a slow machine does not fall further behind with every packet.
        viewer.waitFor([seen](const ViewerLog& now) { return now.packets.size() >= seen + kBatch || now.closed; },
                       std::min(left, std::chrono::milliseconds(250)));
    }
}

// The latest picture is the pattern, at the size the configuration announced.
std::optional<std::string> showsPattern(const ViewerLog& log) {
    auto decoded = decodeVideo(log);
    if (const auto* problem = std::get_if<std::string>(&decoded)) return *problem;
    const media::Picture& picture = std::get<std::vector<media::Picture>>(decoded).back();
    const auto config = log.messages<M::Video>().back().config;
    if (picture.width != config.width || picture.height != config.height)
        return "a " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + " picture in a " +
               std::to_string(config.width) + "x" + std::to_string(config.height) + " stream";
    return ScreenPattern::mismatch(picture);
}

std::optional<std::string> playsTone(const ViewerLog& log) {
    auto decoded = decodeSound(log);
    if (const auto* problem = std::get_if<std::string>(&decoded)) return *problem;
    return toneMissing(std::get<Sound>(decoded), kToneHertz, kToneAmplitude / std::sqrt(2.0));
}

// A session's opening as the viewer app needs it: the host's hello, then hostInfo, controlState
// and a video configuration.
bool opened(const ViewerLog& log) {
    return log.ready && !log.messages<M::HostInfo>().empty() && !log.messages<M::ControlState>().empty() &&
           !log.messages<M::Video>().empty();
}

// The position of the first control message of that kind.
template <class Kind>
std::ptrdiff_t firstOf(const ViewerLog& log) {
    const auto found = std::find_if(log.packets.begin(), log.packets.end(), [](const SecureChannel::Packet& packet) {
        const auto* message = std::get_if<ControlMessage>(&packet);
        return message && message->is<Kind>();
    });
    return found - log.packets.begin();
}

class LiveSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        BRIVEL_REQUIRE_PULSE();
        const auto drawn = pattern_.show();
        ASSERT_FALSE(drawn) << *drawn;
        host_ = std::make_unique<LiveHost>();
        const auto failure = host_->start();
        ASSERT_FALSE(failure) << *failure;
        key_ = host_->viewerPairingKey();
        ASSERT_TRUE(key_) << "the viewer cannot derive the pairing key from the host's key on the account";
    }

    // Signing the host out ends its sessions and closes its channels; then the viewers go.
    void TearDown() override {
        if (host_) {
            EXPECT_TRUE(host_->stop()) << "the host controller or its account store is still held";
        }
        viewers_.clear();
        host_.reset();
    }

    // A viewer of the account's viewer device, connected over that transport and asking for the
    // main display, in view mode unless told otherwise.
    LiveViewer& connect(TransportKind kind, bool audio, SessionMode mode = SessionMode::view) {
        viewers_.push_back(std::make_unique<LiveViewer>(host_->viewer().deviceID, *key_,
                                                        M::Start{mode, std::nullopt, kind, audio}));
        LiveViewer& viewer = *viewers_.back();
        tools::LinkOrError link = std::string("no link made");
        switch (kind) {
            case TransportKind::lan:
                if (host_->waitFor([](const HostState& s) { return s.lanReady && s.lanPort; }))
                    link = tools::connectLan(viewer.queue(), "127.0.0.1", *host_->state().lanPort);
                else
                    link = std::string("the host's LAN listener never became ready");
                break;
            case TransportKind::relay:
                if (host_->waitFor([](const HostState& s) { return s.relayOnline > 0; }))
                    link = tools::relayLink(host_->relayURL(), *key_);
                else
                    link = std::string("the host never came online at the relay");
                break;
            case TransportKind::usb: link = tools::connectUsbmux(host_->usbDevices(), 1, usbmux::kDevicePort); break;
        }
        const auto failure = viewer.connect(std::move(link));
        EXPECT_FALSE(failure) << *failure;
        return viewer;
    }

    ScreenPattern pattern_;
    std::unique_ptr<LiveHost> host_;
    std::optional<Bytes> key_;
    std::vector<std::unique_ptr<LiveViewer>> viewers_;
};

TEST_F(LiveSessionTest, LanViewerSeesTheScreenAndHearsTheSound) {
    TonePlayer tone(kToneHertz, kToneAmplitude);
    ASSERT_TRUE(tone.started()) << "pacat did not start";
    LiveViewer& viewer = connect(TransportKind::lan, true);
    ASSERT_TRUE(viewer.waitFor(opened)) << "the session did not open";

    const ViewerLog log = viewer.log();
    EXPECT_EQ(log.ready->hostID, host_->hostID());
    const auto info = log.messages<M::HostInfo>().front();
    EXPECT_EQ(info.name, log.ready->hostName);
    EXPECT_TRUE(std::any_of(info.displays.begin(), info.displays.end(),
                            [&](const DisplayInfo& display) { return display.id == info.activeDisplay; }))
        << "the active display is one of those listed";
    EXPECT_EQ(log.messages<M::ControlState>().front().mode, SessionMode::view);
    EXPECT_LT(firstOf<M::HostInfo>(log), firstOf<M::ControlState>(log));

    const auto screen = eventually(viewer, showsPattern);
    EXPECT_FALSE(screen) << *screen;
    const auto sound = eventually(viewer, playsTone);
    EXPECT_FALSE(sound) << *sound;
    const auto audio = viewer.log().messages<M::AudioConfig>();
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front().config.sampleRate, 48000.0);
    EXPECT_EQ(audio.front().config.channels, 2);

    const auto sessions = host_->state().sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].key, host_->viewer().deviceID);
    EXPECT_EQ(sessions[0].snap.transport, TransportKind::lan);
    EXPECT_TRUE(sessions[0].snap.audio);
    EXPECT_TRUE(sessions[0].snap.connected);
}

// Sound starts with the session, even while nothing plays. An idle output is when a sound server
// is slowest to send a new recording anything: the test server's sink, once the last recording of
// it has gone, mixes two seconds ahead and sends nothing new until then. Short sessions one after
// the other, as a viewer reconnecting makes them, each get their configuration and sound within
// their one second.
TEST_F(LiveSessionTest, ShortSessionsOneAfterAnotherEachGetSound) {
    for (int session = 0; session < 3; ++session) {
        LiveViewer& viewer = connect(TransportKind::lan, true);
        ASSERT_TRUE(viewer.waitFor(opened)) << "session " << session << " did not open";
        viewer.waitFor([](const ViewerLog& log) { return log.audioPackets() > 0 || log.closed; }, 1s);
        viewer.send(ControlMessage{M::Stop{}});
        ASSERT_TRUE(host_->waitFor([](const HostState& s) { return s.sessions.empty(); }))
            << "session " << session << " did not end";
        viewer.close();

        const ViewerLog log = viewer.log();
        ASSERT_GE(log.audioPackets(), 1u) << "session " << session << " got no sound in one second";
        const auto firstPacket = std::find_if(log.packets.begin(), log.packets.end(), [](const SecureChannel::Packet& p) {
            return std::holds_alternative<AudioPacket>(p);
        });
        EXPECT_LT(firstOf<M::AudioConfig>(log), firstPacket - log.packets.begin()) << "sound before its configuration";
    }
}

class LiveTransportTest : public LiveSessionTest, public ::testing::WithParamInterface<TransportKind> {};

// The same session through the loopback relay and through usbmuxd: only the link differs.
TEST_P(LiveTransportTest, ViewerSeesTheScreen) {
    LiveViewer& viewer = connect(GetParam(), false);
    ASSERT_TRUE(viewer.waitFor(opened)) << "the session did not open";
    EXPECT_EQ(viewer.log().ready->hostID, host_->hostID());
    const auto screen = eventually(viewer, showsPattern);
    EXPECT_FALSE(screen) << *screen;
    EXPECT_TRUE(viewer.log().messages<M::AudioConfig>().empty()) << "sound was not asked for";

    ASSERT_TRUE(host_->waitFor([](const HostState& s) { return s.sessions.size() == 1; }));
    EXPECT_EQ(host_->state().sessions[0].snap.transport, GetParam());

    // Signed out, the host tells the viewer why before its channel and relay socket go. (What
    // the relay then does with a viewer whose host left is the relay's business.)
    EXPECT_TRUE(host_->stop()) << "the host controller or its account store is still held";
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) { return !log.messages<M::Ended>().empty(); }))
        << "the viewer was not told why its session ended";
    const auto endings = viewer.log().messages<M::Ended>();
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].reason, "Signed out of Mirrova");
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveTransportTest, ::testing::Values(TransportKind::relay, TransportKind::usb),
                         [](const auto& info) { return info.param == TransportKind::relay ? "Relay" : "Usb"; });

// Plugging the phone in moves its session to the cable: still one session, the Wi-Fi channel
// closed for that reason, and the picture continues on the new channel.
TEST_F(LiveSessionTest, WifiThenUsbMovesTheOneSession) {
    LiveViewer& wifi = connect(TransportKind::lan, false);
    ASSERT_TRUE(wifi.waitFor(opened)) << "the Wi-Fi session did not open";
    const auto first = eventually(wifi, showsPattern);
    ASSERT_FALSE(first) << *first;

    LiveViewer& usb = connect(TransportKind::usb, false);
    ASSERT_TRUE(usb.waitFor(opened)) << "the session did not continue over USB";
    EXPECT_TRUE(wifi.waitFor([](const ViewerLog& log) { return log.closed; })) << "the Wi-Fi channel stayed open";
    EXPECT_TRUE(host_->waitFor([](const HostState& s) {
        return std::count(s.channelCloses.begin(), s.channelCloses.end(), "Channel closed over Wi-Fi: Moved to USB") == 1;
    })) << "the host closed the Wi-Fi channel for another reason";
    EXPECT_TRUE(wifi.log().messages<M::Ended>().empty()) << "the session did not end";
    const auto moved = eventually(usb, showsPattern);
    EXPECT_FALSE(moved) << *moved;

    ASSERT_TRUE(host_->waitFor([](const HostState& s) {
        return s.sessions.size() == 1 && s.sessions[0].snap.transport == TransportKind::usb;
    })) << "sessions: " << host_->state().sessions.size();
    EXPECT_TRUE(host_->state().sessions[0].snap.connected);
}

// The last text-focus report the viewer got, if any.
std::optional<M::TextFocus> lastFocus(const ViewerLog& log) {
    const auto reports = log.messages<M::TextFocus>();
    if (reports.empty()) return std::nullopt;
    return reports.back();
}

TEST_F(LiveSessionTest, AClickIntoATextFieldTellsTheViewerWhereTheFieldIs) {
    BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_ATSPI", "The test accessibility bus");
    test::TextFieldApp app;
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(app.command("button"));
    LiveViewer& viewer = connect(TransportKind::lan, false, SessionMode::control);
    ASSERT_TRUE(viewer.waitFor(opened)) << "the session did not open";
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) {
        const auto focus = lastFocus(log);
        return focus && !focus->active;
    })) << "no report that the button, not a text field, has the focus";

    // The window lies at (200, 300) of the 1920x1080 main display, its entry along its top.
    const double x = 400.0 / 1920, y = 312.0 / 1080;
    viewer.send(M{M::PointerButton{PointerButton::left, true, x, y}});
    viewer.send(M{M::PointerButton{PointerButton::left, false, x, y}});
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) {
        const auto focus = lastFocus(log);
        return focus && focus->active && focus->tapped;
    })) << "the click into the entry was not reported";
    const auto field = lastFocus(viewer.log())->field;
    ASSERT_TRUE(field);
    EXPECT_NEAR(field->x, 200.0 / 1920, 0.02);
    EXPECT_NEAR(field->y, 300.0 / 1080, 0.03);
    EXPECT_GT(field->width, 0.1);
    EXPECT_GT(field->height, 0.01);
    EXPECT_LT(field->height, 0.1);

    ASSERT_TRUE(app.command("button"));
    EXPECT_TRUE(viewer.waitFor([](const ViewerLog& log) {
        const auto focus = lastFocus(log);
        return focus && !focus->active && !focus->field;
    })) << "the focus leaving the entry was not reported";
}

// The host on the tests' wide X server (7424x2048, its main monitor 1920x1080 at the origin):
// room beside the main monitor for a tablet-sized extra display.
struct OnWideServer : test::OnServer {
    OnWideServer() : test::OnServer("BRIVEL_TEST_DISPLAY_WIDE") {}
};

using test::listMonitors;
using test::within;

bool noExtraMonitor() { return listMonitors().find("(Mirrova)") == std::string::npos; }

// The display the viewer is told it sees now.
std::optional<DisplayInfo> activeDisplay(const ViewerLog& log) {
    const auto infos = log.messages<M::HostInfo>();
    if (infos.empty()) return std::nullopt;
    for (const auto& display : infos.back().displays)
        if (display.id == infos.back().activeDisplay) return display;
    return std::nullopt;
}

class LiveExtraDisplayTest : private OnWideServer, public LiveSessionTest {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_DISPLAY_WIDE", "The wide test X server");
        ASSERT_TRUE(noExtraMonitor()) << listMonitors();
        LiveSessionTest::SetUp();
    }
};

// A tablet asks to become a second screen: it gets a display of its size beside the main one,
// sees it, moves the pointer on it, and the display goes with the session.
TEST_F(LiveExtraDisplayTest, ATabletBecomesASecondScreen) {
    LiveViewer& viewer = connect(TransportKind::lan, false, SessionMode::control);
    ASSERT_TRUE(viewer.waitFor(opened)) << "the session did not open";
    const std::uint32_t mainID = viewer.log().messages<M::HostInfo>().front().activeDisplay;

    // Refused requests: a notice each, and the session goes on as it was.
    viewer.send(M{M::ExtendDisplay{639, 480, 2, 264}});
    viewer.send(M{M::ExtendDisplay{1280, 960, 3, 264}});
    viewer.send(M{M::ExtendDisplay{std::int64_t(1) << 32, 2048, 2, 264}});
    viewer.send(M{M::Ping{7}});
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) {
        return log.messages<M::Notice>().size() >= 3 && !log.messages<M::Pong>().empty();
    })) << "the viewer heard " << viewer.log().messages<M::Notice>().size() << " notices";
    for (const auto& notice : viewer.log().messages<M::Notice>())
        EXPECT_EQ(notice.text, "This Mac couldn't add a display for Test iPhone.");
    EXPECT_EQ(activeDisplay(viewer.log())->id, mainID);
    EXPECT_TRUE(noExtraMonitor());

    viewer.send(M{M::ExtendDisplay{2732, 2048, 2, 264}});
    ASSERT_TRUE(viewer.waitFor([&](const ViewerLog& log) {
        const auto active = activeDisplay(log);
        return active && active->id != mainID;
    })) << "the viewer was not switched to a new display";
    const auto display = *activeDisplay(viewer.log());
    EXPECT_EQ(display.name, "Test iPhone (Mirrova)");
    EXPECT_EQ(display.width, 1366);
    EXPECT_EQ(display.height, 1024);

    const std::string monitors = listMonitors();
    EXPECT_NE(monitors.find("Test iPhone (Mirrova) "), std::string::npos) << monitors;
    EXPECT_NE(monitors.find(" 2732/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("x2048/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("+1920+0 "), std::string::npos) << "right of Main, top-aligned: " << monitors;

    // Its pictures, at its pixels as far as the LAN carries them (2560 wide).
    const auto sized = eventually(viewer, [](const ViewerLog& log) -> std::optional<std::string> {
        const auto configs = log.messages<M::Video>();
        if (configs.empty() || configs.back().config.width != 2560 || configs.back().config.height != 1918)
            return std::string("no 2560x1918 stream yet");
        auto decoded = decodeVideo(log);
        if (const auto* problem = std::get_if<std::string>(&decoded)) return *problem;
        const auto& picture = std::get<std::vector<media::Picture>>(decoded).back();
        if (picture.width != 2560 || picture.height != 1918)
            return "a " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + " picture";
        return std::nullopt;
    });
    EXPECT_FALSE(sized) << *sized;
    ASSERT_TRUE(host_->waitFor([&](const HostState& s) {
        return s.sessions.size() == 1 && s.sessions[0].snap.isVirtual && s.sessions[0].snap.displayID == display.id;
    })) << "the session is not shown as on its extra display";

    // The middle of what the viewer sees is the middle of the new display.
    viewer.send(M{M::PointerMove{0.5, 0.5}});
    std::string error;
    auto displays = X11Displays::create(error);
    ASSERT_TRUE(displays) << error;
    EXPECT_TRUE(within(20s, [&] { return displays->pointerLocation() == Point{1920 + 1366, 1024}; }))
        << "the pointer is at " << displays->pointerLocation().value_or(Point{-1, -1}).x << ","
        << displays->pointerLocation().value_or(Point{-1, -1}).y;

    EXPECT_TRUE(host_->stop()) << "the host controller or its account store is still held";
    EXPECT_TRUE(within(20s, noExtraMonitor)) << "the display outlived the session: " << listMonitors();
}

// The request and the viewer's stop right behind it: whichever the host gets to first, no
// display stays behind.
TEST_F(LiveExtraDisplayTest, AStopRightAfterTheRequestLeavesNoDisplay) {
    LiveViewer& viewer = connect(TransportKind::lan, false, SessionMode::control);
    ASSERT_TRUE(viewer.waitFor(opened)) << "the session did not open";
    ASSERT_TRUE(host_->waitFor([](const HostState& s) { return s.sessions.size() == 1; }));
    viewer.send(M{M::ExtendDisplay{2732, 2048, 2, 264}});
    viewer.send(M{M::Stop{}});
    // The session leaves the host's list after the end has let go of its display.
    ASSERT_TRUE(host_->waitFor([](const HostState& s) { return s.sessions.empty(); }));
    EXPECT_TRUE(within(20s, noExtraMonitor)) << listMonitors();
}

}  // namespace
}  // namespace e2e
}  // namespace brivel
