// Live sessions through the real host: the controller as brivel-host builds it, capturing the
// test X server and sound server, and a viewer on the project's own viewer-side code that checks
// what it would show and play, over each transport.
#include <gtest/gtest.h>

#include <algorithm>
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
    // main display in view mode.
    LiveViewer& connect(TransportKind kind, bool audio) {
        viewers_.push_back(std::make_unique<LiveViewer>(host_->viewer().deviceID, *key_,
                                                        M::Start{SessionMode::view, std::nullopt, kind, audio}));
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

}  // namespace
}  // namespace e2e
}  // namespace brivel
