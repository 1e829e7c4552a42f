// A session's life: start, re-attach, loss and grace, and its one end.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "session/SessionHarness.hpp"

namespace brivel::sessiontest {
namespace {

using M = ControlMessage;

class StreamSessionLifecycleTest : public ::testing::Test, public SessionHarness {};

// Display 3 is the one marked main. The session picks it because the requested id 99 matches no
// listed display.
TEST_F(StreamSessionLifecycleTest, StartTellsTheViewerWhatItSeesAndHoldsTheDisplayAwake) {
    displays->setDisplays({{7, "Side", Rect{1920, 0, 1280, 1024}, false}, {3, "", Rect{0, 0, 3840, 2160}, true}});
    auto v = connect(TransportKind::relay);
    auto session = startSession(v, SessionMode::control, true, 99);  // 99 is not listed: the main display

    // startResult holds the start callback's optional error. The outer optional being set means
    // the callback ran, and an empty inner value means the start succeeded.
    ASSERT_TRUE(startResult.has_value());
    EXPECT_FALSE(*startResult);
    // The session makes three queues of its own, in this order: capture, audio and focus.
    EXPECT_EQ(madeQueues, (std::vector<std::string>{"brivel.capture", "brivel.audio", "brivel.focus"}));
    ASSERT_EQ(capture->configs.size(), 1u);
    // The 3840x2160 main display is captured at 1920x1080, and the audio flag from startSession is
    // passed through to the capture.
    EXPECT_EQ(capture->configs[0], (CaptureConfig{3, 1920, 1080, true}));
    EXPECT_EQ(v.sequence(), (std::vector<std::string>{"hostInfo", "controlState"}));
    const auto info = v.messages<M::HostInfo>().at(0);
    EXPECT_EQ(info.name, "Studio");
    EXPECT_EQ(info.activeDisplay, 3u);
    // A display with an empty name is reported as "Display". The sizes in hostInfo are the
    // displays' full sizes, not the 1920x1080 capture size.
    EXPECT_EQ(info.displays, (std::vector<DisplayInfo>{{7, "Side", 1280, 1024}, {3, "Display", 3840, 2160}}));
    EXPECT_EQ(v.messages<M::ControlState>().at(0).mode, SessionMode::control);
    // One power hold is taken for the session and tagged with the reason the session gives.
    EXPECT_EQ(power->held(), 1);
    EXPECT_EQ(power->reasons(), std::vector<std::string>{"Mirrova session"});

    // Exactly one snapshot is published at start. It describes the viewer, transport, mode,
    // captured area, codec, display and flags.
    ASSERT_EQ(snapshots.size(), 1u);
    const SessionSnapshot expected{"Pocket", TransportKind::relay, SessionMode::control, 0, 0, 1920, 1080,
                                   "H.264", 3, true, true, false};
    EXPECT_EQ(snapshots[0], expected);
}

TEST_F(StreamSessionLifecycleTest, StartWithoutAnyDisplayFails) {
    // With no display listed, the session fails before the capture is started at all.
    displays->setDisplays({});
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    ASSERT_TRUE(startResult.has_value());
    EXPECT_EQ(*startResult, "No display found");
    EXPECT_EQ(capture->starts, 0);
}

TEST_F(StreamSessionLifecycleTest, FailedCaptureStartIsReported) {
    // The capture's error text becomes the start error unchanged, and the viewer is sent nothing.
    capture->startError = "permission denied";
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    ASSERT_TRUE(startResult.has_value());
    EXPECT_EQ(*startResult, "permission denied");
    EXPECT_TRUE(v.messages<M::HostInfo>().empty());
}

TEST_F(StreamSessionLifecycleTest, SecondEndFromAnotherQueueSendsNothingMore) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    onNet([&] { session->handle(M{M::Key{55, true, 0}}); });  // Command held
    // This take discards the key-down event, so the later take sees only what the end releases.
    input->take();

    // Only the first of these three calls takes effect, so its reason is the one the viewer and
    // onEnded hear.
    session->end("Ended on the Mac", true);                                  // from the main thread
    onNet([&] { session->end("Signed out of Mirrova", true); });              // and again from the net queue
    session->end("Ended on the Mac", true);
    // run drains the queued work so the effects of the end are all visible below.
    run();

    const auto ended = v.messages<M::Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, "Ended on the Mac");
    EXPECT_EQ(endings, std::vector<std::string>{"Ended on the Mac"});
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(capture->running());
    EXPECT_EQ(power->released(), 1);
    // Ending releases the held Command key once, as a modifier-up event.
    const auto released = input->take();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].kind, test::FakeInputBackend::Kind::modifier);
    EXPECT_FALSE(released[0].down);

    // Nothing ticks any more, and a re-attach is refused.
    const size_t published = snapshots.size();
    // Five seconds on the virtual clock: an ended session has no timers left to publish snapshots.
    advance(5);
    EXPECT_EQ(snapshots.size(), published);
    bool attached = true;
    onNet([&] { attached = session->attach(v.host, SessionMode::control, false); });
    EXPECT_FALSE(attached);
}

TEST_F(StreamSessionLifecycleTest, EndedMessageGoesOutBeforeACloseThatFollowsTheEnd) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    // The Ended message is written before the channel is closed, so the close's own reason never
    // replaces it.
    session->end("Signed out of Mirrova", true);
    v.host->close("Not on this account any more");
    run();
    ASSERT_EQ(v.messages<M::Ended>().size(), 1u);
    EXPECT_EQ(v.messages<M::Ended>()[0].reason, "Signed out of Mirrova");
}

TEST_F(StreamSessionLifecycleTest, EndDuringStartStopsTheCaptureAsSoonAsItRuns) {
    // holdStart keeps the capture start pending until completeStart, so startResult is still empty
    // below.
    capture->holdStart = true;
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    EXPECT_FALSE(startResult.has_value());

    session->end("Ended on the Mac", true);
    run();
    // The capture finishes starting after the end has been handled. The session then stops it at
    // once and sends no hostInfo.
    capture->completeStart();
    run();
    advance(3);

    ASSERT_TRUE(startResult.has_value());
    // The start still reports success (no error), even though the session had already ended.
    EXPECT_FALSE(*startResult);
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(capture->running());
    EXPECT_TRUE(v.messages<M::HostInfo>().empty());
    EXPECT_EQ(v.messages<M::Ended>().size(), 1u);
    // No publication happens even after three more virtual seconds, because an end during start
    // leaves no timers running.
    EXPECT_TRUE(snapshots.empty()) << "no timers and no publication after an end";
    EXPECT_EQ(power->held(), 0);
    EXPECT_EQ(endings, std::vector<std::string>{"Ended on the Mac"});
}

TEST_F(StreamSessionLifecycleTest, CaptureFailureEndsAndTellsTheViewer) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    capture->fail("The display was disconnected");
    run();
    ASSERT_EQ(v.messages<M::Ended>().size(), 1u);
    // A capture failure ends the session with the capture's text prefixed by "Screen capture
    // stopped: ".
    EXPECT_EQ(v.messages<M::Ended>()[0].reason, "Screen capture stopped: The display was disconnected");
    EXPECT_EQ(endings, std::vector<std::string>{"Screen capture stopped: The display was disconnected"});
}

TEST_F(StreamSessionLifecycleTest, AttachWithTheSameChannelResendsStateAndAKeyFrame) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    // deliver pushes one captured frame through, so the viewer has seen a video configuration and
    // a frame before the re-attach.
    deliver();
    ASSERT_EQ(v.sequence(), (std::vector<std::string>{"hostInfo", "controlState", "video", "frame"}));
    v.received->clear();

    bool attached = false;
    // Re-attaching the channel already in use keeps it open. The session resends the state with
    // the new mode and forces a key frame.
    onNet([&] { attached = session->attach(v.host, SessionMode::view, false); });
    EXPECT_TRUE(attached);
    EXPECT_EQ(v.sequence(), (std::vector<std::string>{"hostInfo", "controlState", "video", "frame"}));
    EXPECT_EQ(v.messages<M::ControlState>().at(0).mode, SessionMode::view);
    EXPECT_TRUE(v.frames().at(0).keyframe);
    EXPECT_EQ(v.hostLink->closeCalls(), 0u);
    EXPECT_FALSE(v.hostClosed->has_value());
}

TEST_F(StreamSessionLifecycleTest, AttachOfAnotherChannelMovesTheSessionAndReleasesHeldInput) {
    auto wifi = connect(TransportKind::lan);
    auto session = startSession(wifi);
    // One key and one button are held down before the move, so both must be released on the new
    // attach.
    onNet([&] { session->handle(M{M::Key{55, true, 0}}); });
    onNet([&] { session->handle(M{M::PointerButton{PointerButton::left, true, 0.5, 0.5}}); });
    input->take();

    auto usb = connect(TransportKind::usb);
    onNet([&] { EXPECT_TRUE(session->attach(usb.host, SessionMode::control, false)); });

    ASSERT_TRUE(wifi.hostClosed->has_value());
    // The replaced channel is closed with a reason naming the new transport.
    EXPECT_EQ(**wifi.hostClosed, "Moved to USB");
    EXPECT_EQ(session->channel(), usb.host);
    size_t releases = 0;
    // Only up events are counted: one for the held Command key and one for the held left button.
    for (const auto& e : input->take()) releases += e.down ? 0 : 1;
    EXPECT_EQ(releases, 2u) << "the held Command key and the held button";
    EXPECT_EQ(usb.messages<M::HostInfo>().size(), 1u);
    EXPECT_EQ(snapshots.back().transport, TransportKind::usb);
}

// A computer name that lets a test act at the moment a session builds its hostInfo.
class HookedName final : public ComputerName {
public:
    // This hook runs each time the session reads the name, which happens while it builds hostInfo.
    std::function<void()> onRead;
    std::optional<std::string> localizedName() override {
        if (onRead) onRead();
        return "Studio";
    }
};

// The host ends a session from the main thread while the network queue re-attaches it: the
// channel that takes the session over gets `ended`, and nothing after it.
TEST_F(StreamSessionLifecycleTest, EndRacingAReattachReachesTheNewChannelLast) {
    auto name = std::make_shared<HookedName>();
    computerName = name;
    auto wifi = connect(TransportKind::lan);
    auto session = startSession(wifi);
    auto usb = connect(TransportKind::usb);
    std::thread ender;
    // The end starts while the attach is writing the new channel's hostInfo.
    name->onRead = [&] {
        // The joinable check starts only one ender thread, even if the name is read more than
        // once.
        if (!ender.joinable()) ender = std::thread([&] { session->end("Ended on the Mac", true); });
    };
    bool attached = false;
    onNet([&] { attached = session->attach(usb.host, SessionMode::control, false); });
    // If the hook never ran, no thread exists to join and the race was not played.
    ASSERT_TRUE(ender.joinable()) << "the attach sent no hostInfo";
    ender.join();
    name->onRead = nullptr;
    run();

    ASSERT_TRUE(attached) << "the end came after the attach had begun";
    const auto sequence = usb.sequence();
    ASSERT_FALSE(sequence.empty());
    // The end reaches the USB channel after everything the attach wrote to it, and exactly once.
    // The Wi-Fi channel had already been moved away and gets no Ended message.
    EXPECT_EQ(sequence.back(), "ended");
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "ended"), 1);
    EXPECT_TRUE(wifi.messages<M::Ended>().empty());
    EXPECT_EQ(endings, std::vector<std::string>{"Ended on the Mac"});
}

// Re-attaching, moving the pointer and clicking use the session's copy of the monitors: the
// display server is asked again only when the layout changes.
TEST_F(StreamSessionLifecycleTest, InputAndReattachDoNotAskForTheMonitors) {
    auto wifi = connect(TransportKind::lan);
    auto session = startSession(wifi);
    int lists = 0;
    // onList counts every time the session asks the fake display server for the display list.
    displays->onList = [&] { ++lists; };
    onNet([&] {
        // The 200 rounds each send one move and one button event, alternating press and release,
        // for 400 input events in all.
        for (int i = 0; i < 200; ++i) {
            session->handle(M{M::PointerMove{0.5, 0.5}});
            session->handle(M{M::PointerButton{PointerButton::left, i % 2 == 0, 0.5, 0.5}});
        }
    });
    auto usb = connect(TransportKind::usb);
    onNet([&] { EXPECT_TRUE(session->attach(usb.host, SessionMode::control, false)); });
    EXPECT_EQ(lists, 0);
    EXPECT_EQ(usb.messages<M::HostInfo>().size(), 1u);
    EXPECT_EQ(input->take().size(), 400u);
    displays->onList = nullptr;
}

TEST_F(StreamSessionLifecycleTest, ReattachInViewModeReleasesHeldKeys) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    // Key code 56 is held down in control mode before the re-attach switches to view.
    onNet([&] { session->handle(M{M::Key{56, true, 0}}); });  // Shift
    input->take();
    // Moving to view mode releases every held key, here the single Shift-up event checked below.
    onNet([&] { session->attach(v.host, SessionMode::view, false); });
    const auto events = input->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 56);
    EXPECT_FALSE(events[0].down);
}

TEST_F(StreamSessionLifecycleTest, ReattachBeforeTheGraceRunsOutKeepsTheSession) {
    auto first = connect(TransportKind::lan);
    auto session = startSession(first);
    first.viewerLink->fail("gone");
    run();
    // The loss starts the grace period and publishes a snapshot marked disconnected.
    onNet([&] { session->channelLost(); });
    EXPECT_FALSE(snapshots.back().connected);

    // 9.9 seconds is just under the ten-second grace, so the re-attach below still keeps the
    // session.
    advance(9.9);
    auto second = connect(TransportKind::relay);
    onNet([&] { EXPECT_TRUE(session->attach(second.host, SessionMode::control, false)); });
    // Twenty more seconds pass with no end, because the attach cancelled the pending grace
    // timeout.
    advance(20);
    EXPECT_TRUE(endings.empty());
    EXPECT_TRUE(snapshots.back().connected);
}

TEST_F(StreamSessionLifecycleTest, LossWithoutReattachEndsAtTenSecondsWithoutEndedMessage) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    // The loss is reported while the viewer could still read: nothing is sent to it all the same.
    onNet([&] { session->channelLost(); });
    advance(9.9);
    EXPECT_TRUE(endings.empty());
    // The extra 0.1 s brings the total to exactly ten seconds, and the session ends with the
    // disconnect reason.
    advance(0.1);
    EXPECT_EQ(endings, std::vector<std::string>{"iPhone disconnected"});
    // A lost channel is never sent an Ended message.
    EXPECT_TRUE(v.messages<M::Ended>().empty());
    EXPECT_EQ(capture->stops, 1);
}

TEST_F(StreamSessionLifecycleTest, AttachOfAClosedChannelStartsANewGrace) {
    auto first = connect(TransportKind::lan);
    auto session = startSession(first);
    auto second = connect(TransportKind::lan);
    // The second channel has failed before it is attached, so the attach is accepted but starts a
    // new grace at once.
    second.viewerLink->fail("gone");
    run();
    onNet([&] { EXPECT_TRUE(session->attach(second.host, SessionMode::control, false)); });
    EXPECT_FALSE(snapshots.back().connected);
    advance(10);
    EXPECT_EQ(endings, std::vector<std::string>{"iPhone disconnected"});
}

TEST_F(StreamSessionLifecycleTest, ScreenChangesRefitTheEncoderButAGoneDisplayChangesNothing) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    deliver();
    ASSERT_EQ(video->opened.size(), 1u);
    v.received->clear();

    // An empty display list is treated as a passing gap: the encoder is not reopened and no
    // hostInfo is sent.
    displays->setDisplays({});  // the display is gone for a moment
    run();
    EXPECT_EQ(video->opened.size(), 1u);
    EXPECT_TRUE(v.messages<M::HostInfo>().empty());

    // A new size reopens the encoder at 1280 wide, reconfigures the capture and resends hostInfo.
    displays->setDisplays({{1, "Main", Rect{0, 0, 1280, 720}, true}});
    run();
    ASSERT_EQ(video->opened.size(), 2u);
    EXPECT_EQ(video->opened[1].width, 1280);
    EXPECT_EQ(capture->configs.back(), (CaptureConfig{1, 1280, 720, false}));
    EXPECT_EQ(v.messages<M::HostInfo>().size(), 1u);

    const size_t before = encodes();
    // A frame still at the old 1920x1080 size is dropped rather than encoded.
    deliver(1920, 1080);  // grabbed before the resize took effect
    EXPECT_EQ(encodes(), before);
    deliver(1280, 720);
    ASSERT_EQ(encodes(), before + 1);
    // The frame at the new size is encoded, tagged with session 1.
    EXPECT_EQ(video->encodes.back().session, 1);

    // The same size again leaves the encoder open but still resends hostInfo.
    displays->setDisplays({{1, "Main", Rect{0, 0, 1280, 720}, true}});  // same size again
    run();
    EXPECT_EQ(video->opened.size(), 2u);
    EXPECT_EQ(v.messages<M::HostInfo>().size(), 2u);
}

TEST_F(StreamSessionLifecycleTest, SetAudioSwitchesTheCaptureAndPublishesOnlyOnChange) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    const size_t published = snapshots.size();
    // Audio is already off, so turning it off changes no capture config and publishes nothing.
    onNet([&] { session->handle(M{M::SetAudio{false}}); });
    EXPECT_EQ(snapshots.size(), published);
    EXPECT_EQ(capture->configs.size(), 1u);

    // Turning audio on reconfigures the capture with audio enabled and publishes exactly one
    // snapshot.
    onNet([&] { session->handle(M{M::SetAudio{true}}); });
    EXPECT_EQ(snapshots.size(), published + 1);
    EXPECT_TRUE(snapshots.back().audio);
    EXPECT_EQ(capture->configs.back(), (CaptureConfig{1, 1920, 1080, true}));
}

}  // namespace
}  // namespace brivel::sessiontest
