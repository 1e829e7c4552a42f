// The video path of a live session: the backlog gate, the rate control, still-screen refinement
// and what reaches the viewer.
#include <gtest/gtest.h>

#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "session/SessionHarness.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel::sessiontest {
namespace {

using M = ControlMessage;

class StreamSessionVideoTest : public ::testing::Test, public SessionHarness {
protected:
    // Makes the host channel hold exactly `bytes` unsent bytes: one sealed video frame of that
    // size whose completion the link keeps back.
    void fillBacklog(Viewer& v, std::size_t bytes) {
        // The backlog must start empty, or the held frame would add to older bytes and the final
        // check could not match `bytes`.
        ASSERT_EQ(v.host->pendingBytes(), 0u);
        // Held completions keep the sealed frame counted as unsent, so the session's backlog gate
        // sees it on every later delivery until drainBacklog.
        v.hostLink->holdCompletions(true);
        // The send adds the frame header plus 29 bytes of framing around the payload, so the
        // payload is shrunk by that much and pendingBytes lands exactly on `bytes`; `bytes` must
        // exceed this overhead or the size_t subtraction wraps.
        const std::size_t overhead = VideoFrame::kHeaderSize + 29;  // frame header, link frame, counter, tag
        v.host->send(VideoFrame{false, 1, Bytes(bytes - overhead, 0)});
        run();
        ASSERT_EQ(v.host->pendingBytes(), bytes);
    }
    // Releases the hold, completes every held send and runs the queues, so pendingBytes returns to
    // zero and later frames pass the gate.
    void drainBacklog(Viewer& v) {
        v.hostLink->holdCompletions(false);
        v.hostLink->completeSends();
        run();
    }
};

// One gate probe: the transport, the exact backlog to build, and whether a captured frame should
// still be encoded at that backlog.
struct GateCase {
    TransportKind kind;
    std::size_t backlog;
    bool encoded;
};

TEST_F(StreamSessionVideoTest, GateLetsTheBacklogThroughAndDropsOneByteMore) {
    // Each transport passes a backlog exactly at its limit and drops one byte more; relay's limit
    // is 1,500,000 and LAN's 3,000,000, and USB is checked only just above 6,000,000.
    const GateCase cases[] = {
        {TransportKind::relay, 1'500'000, true},
        {TransportKind::relay, 1'500'001, false},
        {TransportKind::lan, 3'000'000, true},
        {TransportKind::lan, 3'000'001, false},
        {TransportKind::usb, 6'000'001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " " + std::to_string(c.backlog));
        // Each case builds its own harness, so backlog, encodes and rate history start fresh; the
        // fixture's own harness is not used here.
        SessionHarness h;
        auto v = h.connect(c.kind);
        auto session = h.startSession(v);
        // Clears whatever startup recorded, so the only rate change compared is the one caused by
        // this drop.
        h.video->bitrateChanges.clear();
        ASSERT_EQ(v.host->pendingBytes(), 0u);
        v.hostLink->holdCompletions(true);
        v.host->send(VideoFrame{false, 1, Bytes(c.backlog - VideoFrame::kHeaderSize - 29, 0)});
        h.run();
        ASSERT_EQ(v.host->pendingBytes(), c.backlog);

        h.deliver();
        EXPECT_EQ(h.encodes(), c.encoded ? 1u : 0u);
        if (c.encoded) continue;
        // The drop is counted: the next tick lowers the rate by a quarter.
        h.advance(1.0);
        // The quarter is taken by integer division first; for relay, 8,000,000 / 4 * 3 gives
        // 6,000,000, matching the next test.
        EXPECT_EQ(h.video->bitrateChanges, std::vector<int>{tuning(c.kind).maxBitrate / 4 * 3});
    }
}

// Trace: the drop takes 8,000,000 to 6,000,000; after draining, each drop-free second multiplies
// by 1.1, giving 6,600,000, 7,260,000 and 7,986,000; the next step, 8,784,600, is capped at
// 8,000,000, and the remaining seconds at the cap record nothing.
TEST_F(StreamSessionVideoTest, RelayRateFallsOnADropAndClimbsBackByTenths) {
    auto v = connect(TransportKind::relay);
    auto session = startSession(v);
    fillBacklog(v, 1'500'001);
    deliver();
    EXPECT_EQ(encodes(), 0u);
    advance(1.0);
    drainBacklog(v);
    advance(10.0);
    EXPECT_EQ(video->bitrateChanges, (std::vector<int>{6'000'000, 6'600'000, 7'260'000, 7'986'000, 8'000'000}));
}

// The backlog is never drained, so all six deliveries are dropped; each second takes a quarter
// off: 6,000,000, 4,500,000, 3,375,000, 2,531,250, then 1,898,437 is raised to the 2,000,000
// floor, and the sixth drop at the floor records no change.
TEST_F(StreamSessionVideoTest, DropAtTheFloorKeepsTwoMegabits) {
    auto v = connect(TransportKind::relay);
    auto session = startSession(v);
    fillBacklog(v, 1'500'001);
    for (int second = 0; second < 6; ++second) {
        deliver();
        advance(1.0);
    }
    EXPECT_EQ(video->bitrateChanges,
              (std::vector<int>{6'000'000, 4'500'000, 3'375'000, 2'531'250, 2'000'000}));
    EXPECT_EQ(encodes(), 0u);
}

// fps and mbps describe only the second just ended: after a second with no frames fps falls back
// to 0, and mbps is the bits of every frame payload sent divided by one million.
TEST_F(StreamSessionVideoTest, StatisticsPublishFramesAndMegabitsOfTheLastSecond) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    deliver();
    deliver();
    advance(1.0);
    const auto& last = snapshots.back();
    EXPECT_EQ(last.fps, 2 + 3) << "two frames and three refinements of the still screen";
    EXPECT_EQ(v.frames().size(), 5u);
    std::size_t bytes = 0;
    for (const auto& frame : v.frames()) bytes += frame.data.size();
    EXPECT_DOUBLE_EQ(last.mbps, double(bytes) * 8 / 1'000'000);
    advance(1.0);
    EXPECT_EQ(snapshots.back().fps, 0);
}

// A "video" configuration message goes out before the first frame but not before the second; after
// a key frame request another configuration goes out before the key frame.
TEST_F(StreamSessionVideoTest, ConfigurationPrecedesTheFirstFrameAndFollowsAKeyFrameRequest) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    deliver();
    deliver();
    EXPECT_EQ(v.sequence(), (std::vector<std::string>{"hostInfo", "controlState", "video", "frame", "frame"}));
    const auto config = v.messages<M::Video>().at(0).config;
    EXPECT_EQ(config.codec, VideoConfig::Codec::h264);
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1080);
    EXPECT_TRUE(v.frames().at(0).keyframe);
    EXPECT_FALSE(v.frames().at(1).keyframe);

    // Forgets everything received so far, so the sequence after the request starts from an empty
    // list.
    v.received->clear();
    onNet([&] { session->handle(M{M::RequestKeyframe{}}); });
    deliver();
    EXPECT_EQ(v.sequence(), (std::vector<std::string>{"video", "frame"}));
    EXPECT_TRUE(v.frames().at(0).keyframe);
}

// Timeline: one encode on delivery, none 0.1 s later, three refinements within the next two
// seconds and then no more; a new delivery encodes again and arms three more refinements, giving 1
// + 3 + 1 + 3 = 8.
TEST_F(StreamSessionVideoTest, StillScreenIsRefinedThreeTimesAndANewFrameRearms) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    deliver();
    EXPECT_EQ(encodes(), 1u);
    advance(0.1);
    EXPECT_EQ(encodes(), 1u) << "not before the screen has been still for a while";
    advance(2.0);
    EXPECT_EQ(encodes(), 4u);
    deliver();
    advance(2.0);
    EXPECT_EQ(encodes(), 8u);
}

// After channelLost the session is paused: a delivered frame is neither encoded nor sent, the next
// statistics report 0 fps, and the rate is left alone.
TEST_F(StreamSessionVideoTest, NothingIsEncodedOrCountedWhilePaused) {
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    onNet([&] { session->channelLost(); });
    deliver();
    advance(1.0);
    EXPECT_EQ(encodes(), 0u);
    EXPECT_TRUE(v.frames().empty());
    EXPECT_EQ(snapshots.back().fps, 0);
    EXPECT_TRUE(video->bitrateChanges.empty()) << "a paused frame is not a dropped one";
}

// Swaps the fake compressor for the real FFmpeg one and gives the host a single 640x360 display,
// so one captured picture fills the whole screen.
TEST_F(StreamSessionVideoTest, RealH264ReachesTheViewerAndDecodes) {
    displays->setDisplays({{1, "Main", Rect{0, 0, 640, 360}, true}});
    videoCompression = makeFfmpegVideoCompression(FfmpegVideoOptions{});
    auto v = connect(TransportKind::lan);
    auto session = startSession(v);
    auto p = picture(640, 360);
    // Fills a diagonal luma ramp, 16 + (x + y) % 200; at (100, 100) x + y = 200, so the expected
    // value there is 16.
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) p->luma()[y * p->lumaStride() + x] = std::uint8_t(16 + (x + y) % 200);
    capture->deliverFrame(p, clock->now());
    run();

    ASSERT_EQ(v.sequence(), (std::vector<std::string>{"hostInfo", "controlState", "video", "frame"}));
    const auto config = v.messages<M::Video>().at(0).config;
    EXPECT_EQ(config.codec, VideoConfig::Codec::h264);
    EXPECT_EQ(snapshots.back().codec, "H.264");
    const auto frame = v.frames().at(0);
    EXPECT_TRUE(frame.keyframe);
    // The key frame must decode on its own from the configuration's parameter sets alone, with no
    // earlier frames.
    const auto pictures = media::decodeAlone("h264", config.parameterSets, frame.data);
    ASSERT_TRUE(pictures);
    ASSERT_EQ(pictures->size(), 1u);
    EXPECT_EQ(pictures->at(0).width, 640);
    EXPECT_EQ(pictures->at(0).height, 360);
    // Lossy encoding may move a sample, so the decoded luma at (100, 100) may be within 6 of the
    // expected 16.
    EXPECT_NEAR(pictures->at(0).y[size_t(100 * 640 + 100)], 16 + 200 % 200, 6);
}

}  // namespace
}  // namespace brivel::sessiontest
