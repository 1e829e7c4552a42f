// The pointer's position and image as a live session reports them to its viewer.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "session/SessionHarness.hpp"
#include "support/desktop/PngImage.hpp"

namespace brivel::sessiontest {
namespace {

using M = ControlMessage;
using test::FakeCursorSource;

const CursorBitmap kArrow = FakeCursorSource::solid(24, 32, 4, 6, 0x3060c0ff);
// Half transparent: the PNG carries straight alpha, colours unchanged.
const CursorBitmap kBeam = FakeCursorSource::solid(8, 20, 4, 10, 0xe0c0a080);

// Main 1920x1080 at the origin, captured; Side 1280x1024 to its right.
class StreamSessionCursorTest : public ::testing::Test, public SessionHarness {
protected:
    StreamSessionCursorTest() {
        cursor = std::make_shared<FakeCursorSource>();
        cursor->setImage(kArrow);
        displays->setDisplays({{1, "Main", Rect{0, 0, 1920, 1080}, true}, {2, "Side", Rect{1920, 0, 1280, 1024}, false}});
    }

    // Firings of the 1/30 s timer. The small extra keeps float sums from landing a hair short of
    // a firing; it adds up to a whole interval only after millions of calls.
    void ticks(int count) {
        for (int i = 0; i < count; ++i) advance(CursorReporter::kInterval + 1e-9);
    }
    void send(const StreamSessionPtr& session, const M& message) {
        onNet([&] { session->handle(message); });
    }

    // The bitmap's pixels as they are, its size and hot spot in points of a display of that scale.
    static void expectImage(const M::Cursor& message, const CursorBitmap& bitmap, double scale = 1) {
        ASSERT_TRUE(message.image) << "a cursor message without an image";
        const auto& image = *message.image;
        EXPECT_EQ(image.hotX, bitmap.hotX / scale);
        EXPECT_EQ(image.hotY, bitmap.hotY / scale);
        EXPECT_EQ(image.width, bitmap.width / scale);
        EXPECT_EQ(image.height, bitmap.height / scale);
        auto decoded = test::PngImage::decode(image.png);
        ASSERT_TRUE(std::holds_alternative<test::PngImage>(decoded)) << std::get<std::string>(decoded);
        const auto& png = std::get<test::PngImage>(decoded);
        EXPECT_EQ(png.width, bitmap.width);
        EXPECT_EQ(png.height, bitmap.height);
        EXPECT_EQ(png.rgba, bitmap.rgba);
    }

    Viewer v = connect(TransportKind::lan);
};

TEST_F(StreamSessionCursorTest, ReportsPositionAtOnceAndImageOnTheThirdTickThenNothingWhileStill) {
    cursor->setPointer(Point{960, 270});
    auto session = startSession(v);
    v.received->clear();

    ticks(1);
    ASSERT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    EXPECT_EQ(v.messages<M::CursorPosition>()[0], (M::CursorPosition{0.5, 0.25}));
    ticks(1);
    EXPECT_TRUE(v.messages<M::Cursor>().empty()) << "the image waits for the third tick";
    ticks(1);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 1u);
    expectImage(v.messages<M::Cursor>()[0], kArrow);

    // Three seconds of a pointer that neither moves nor changes: no traffic, no image reads.
    const int reads = cursor->imageReads();
    ticks(90);
    EXPECT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    EXPECT_EQ(v.messages<M::Cursor>().size(), 1u);
    EXPECT_EQ(cursor->imageReads(), reads);
}

TEST_F(StreamSessionCursorTest, SendsTheImageWheneverItsBytesChange) {
    auto session = startSession(v);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 1u);

    cursor->setImage(kBeam);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 2u);
    expectImage(v.messages<M::Cursor>()[1], kBeam);

    // A change the desktop reports with the very same image is read and compared, not sent.
    const int reads = cursor->imageReads();
    cursor->reportChange();
    ticks(3);
    EXPECT_EQ(cursor->imageReads(), reads + 1);
    EXPECT_EQ(v.messages<M::Cursor>().size(), 2u);

    // The same pixels with another hot spot: sent, or the viewer would draw the pointer off its point.
    CursorBitmap moved = kBeam;
    moved.hotX = 2;
    cursor->setImage(moved);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 3u);
    expectImage(v.messages<M::Cursor>()[2], moved);
    cursor->setImage(kBeam);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 4u);

    // No image: nothing is sent (never a cursor message without one); the next image is.
    cursor->setImage(std::nullopt);
    ticks(3);
    cursor->setImage(CursorBitmap{0, 0, 0, 0, {}});
    ticks(3);
    EXPECT_EQ(v.messages<M::Cursor>().size(), 4u);
    cursor->setImage(kArrow);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 5u);
    expectImage(v.messages<M::Cursor>()[4], kArrow);
}

struct PositionCase {
    const char* name;
    std::vector<Point> viewerMoves;  // pointerMoves from the viewer, as fractions of the display
    double wait;                     // seconds between those moves and the new position
    Point pointer;                    // the new position, root pixels
    std::optional<M::CursorPosition> sent;
};

// From a reported position of (100, 100), one tick at the case's position.
const PositionCase kPositionCases[] = {
    {"MovedLessThanHalfAPoint", {}, 0, {100.4, 100}, {}},
    {"MovedHalfAPoint", {}, 0, {100.5, 100}, M::CursorPosition{100.5 / 1920, 100.0 / 1080}},
    {"OnAnotherDisplay", {}, 0, {2500, 500}, {}},
    {"UnderAPointLeftOfTheDisplayUnclamped", {}, 0, {-0.5, 540}, M::CursorPosition{-0.5 / 1920, 0.5}},
    {"UnderAPointBelowTheDisplayUnclamped", {}, 0, {960, 1080.5}, M::CursorPosition{0.5, 1080.5 / 1080}},
    {"APointAndAHalfAboveTheDisplay", {}, 0, {960, -1.5}, {}},
    {"EchoOfTheViewersMove", {{0.5, 0.5}}, 0, {961, 542}, {}},
    {"ThreePointsFromTheViewersMove", {{0.5, 0.5}}, 0, {963, 540}, M::CursorPosition{963.0 / 1920, 0.5}},
    {"ViewersMoveAThirdOfASecondAgo", {{0.5, 0.5}}, 0.3, {960, 540}, {}},
    {"ViewersMoveMoreThan0_4SecondsAgo", {{0.5, 0.5}}, 0.4, {960, 540}, M::CursorPosition{0.5, 0.5}},
    // The desktop has not applied the latest move yet and still shows the one before.
    {"EarlierOfTheViewersMovesStillShown", {{0.5, 0.5}, {0.75, 0.5}}, 0, {960, 540}, {}},
};

void PrintTo(const PositionCase& c, std::ostream* out) { *out << c.name; }

class StreamSessionCursorPositionTest : public StreamSessionCursorTest,
                                        public ::testing::WithParamInterface<PositionCase> {};

TEST_P(StreamSessionCursorPositionTest, ReportsOrNot) {
    const PositionCase& c = GetParam();
    cursor->setPointer(Point{100, 100});
    auto session = startSession(v, SessionMode::control);
    ticks(1);
    ASSERT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    v.received->clear();

    for (const Point& move : c.viewerMoves) send(session, M{M::PointerMove{move.x, move.y}});
    advance(c.wait);
    cursor->setPointer(c.pointer);
    ticks(1);
    const auto sent = v.messages<M::CursorPosition>();
    if (!c.sent) {
        EXPECT_TRUE(sent.empty()) << "sent " << sent[0].x << ", " << sent[0].y;
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_DOUBLE_EQ(sent[0].x, c.sent->x);
    EXPECT_DOUBLE_EQ(sent[0].y, c.sent->y);
}

INSTANTIATE_TEST_SUITE_P(StreamSessionCursor, StreamSessionCursorPositionTest, ::testing::ValuesIn(kPositionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamSessionCursorTest, ASuppressedEchoStillBecomesTheReferenceForTheNextMove) {
    auto session = startSession(v, SessionMode::control);
    send(session, M{M::PointerMove{0.5, 0.5}});
    cursor->setPointer(Point{961, 540});
    ticks(1);
    EXPECT_TRUE(v.messages<M::CursorPosition>().empty());

    advance(0.5);  // the echo window has passed
    cursor->setPointer(Point{961.3, 540});
    ticks(1);
    EXPECT_TRUE(v.messages<M::CursorPosition>().empty()) << "0.3 points from the suppressed echo";
    cursor->setPointer(Point{962, 540});
    ticks(1);
    ASSERT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    EXPECT_DOUBLE_EQ(v.messages<M::CursorPosition>()[0].x, 962.0 / 1920);
}

TEST_F(StreamSessionCursorTest, FollowsTheLayoutWithoutLookingTheDisplayUpEveryTick) {
    cursor->setPointer(Point{2500, 500});  // on Side, while Main is captured
    auto session = startSession(v);
    int lookups = 0;
    displays->onList = [&] { ++lookups; };
    ticks(30);
    EXPECT_TRUE(v.messages<M::CursorPosition>().empty());
    EXPECT_EQ(lookups, 0) << "the display's bounds come from the session's copy of the monitors";
    displays->onList = nullptr;

    // Main now lies under the resting pointer: reported at once.
    displays->setDisplays({{1, "Main", Rect{1920, 0, 1920, 1080}, true}, {2, "Side", Rect{0, 0, 1920, 1080}, false}});
    run();
    ticks(1);
    ASSERT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    EXPECT_DOUBLE_EQ(v.messages<M::CursorPosition>()[0].x, (2500.0 - 1920) / 1920);
}

TEST_F(StreamSessionCursorTest, NothingWhilePausedAndTheTimerStopsWithTheSession) {
    auto session = startSession(v);
    ticks(3);
    v.received->clear();

    onNet([&] { session->channelLost(); });
    cursor->setPointer(Point{500, 500});
    cursor->setImage(kBeam);
    ticks(9);
    EXPECT_TRUE(v.messages<M::CursorPosition>().empty());
    EXPECT_TRUE(v.messages<M::Cursor>().empty());

    advance(StreamSession::kGraceSeconds);
    ASSERT_EQ(endings.size(), 1u);
    const int reads = cursor->pointerReads();
    ticks(30);
    EXPECT_EQ(cursor->pointerReads(), reads) << "the cursor timer outlived the session";
}

TEST_F(StreamSessionCursorTest, ReattachSendsPositionAndImageAgainWithoutAnyChange) {
    cursor->setPointer(Point{480, 540});
    auto session = startSession(v);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 1u);
    const auto png = v.messages<M::Cursor>()[0].image->png;
    const auto changes = cursor->changeCount();

    Viewer usb = connect(TransportKind::usb);
    onNet([&] { ASSERT_TRUE(session->attach(usb.host, SessionMode::control, false)); });
    ticks(3);
    ASSERT_EQ(usb.messages<M::CursorPosition>().size(), 1u);
    EXPECT_EQ(usb.messages<M::CursorPosition>()[0], (M::CursorPosition{0.25, 0.5}));
    ASSERT_EQ(usb.messages<M::Cursor>().size(), 1u);
    EXPECT_EQ(usb.messages<M::Cursor>()[0].image->png, png);
    EXPECT_EQ(cursor->changeCount(), changes) << "the desktop reported no change";
}

TEST_F(StreamSessionCursorTest, DisplaySwitchSendsThePositionAgainButNotTheImage) {
    // Within a point of both displays: reported on either.
    cursor->setPointer(Point{1920.5, 512});
    auto session = startSession(v);
    ticks(3);
    ASSERT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    EXPECT_DOUBLE_EQ(v.messages<M::CursorPosition>()[0].x, 1920.5 / 1920);
    v.received->clear();

    send(session, M{M::SelectDisplay{2}});
    ticks(3);
    ASSERT_EQ(v.messages<M::CursorPosition>().size(), 1u);
    EXPECT_DOUBLE_EQ(v.messages<M::CursorPosition>()[0].x, 0.5 / 1280);
    EXPECT_DOUBLE_EQ(v.messages<M::CursorPosition>()[0].y, 0.5);
    EXPECT_TRUE(v.messages<M::Cursor>().empty());
}

// A tablet's extra display: 2732x2048 pixels listed as 1366x1024 points.
TEST_F(StreamSessionCursorTest, TheImageGoesOutInPointsOfTheCapturedDisplay) {
    auto session = startSession(v, SessionMode::control);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 1u);
    expectImage(v.messages<M::Cursor>()[0], kArrow);

    // Captured at scale 2: the same pixels again, now half as many points, though the desktop
    // reported no change.
    send(session, M{M::ExtendDisplay{2732, 2048, 2, 264}});
    run();
    ASSERT_EQ(displays->addedRequests().size(), 1u);
    const auto hostInfo = v.messages<M::HostInfo>().back();
    ASSERT_EQ(hostInfo.displays.size(), 3u);
    ASSERT_EQ(hostInfo.displays[2].width, 1366);
    ASSERT_EQ(hostInfo.activeDisplay, hostInfo.displays[2].id) << "the session captures the new display";
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 2u);
    {
        const auto image = *v.messages<M::Cursor>()[1].image;
        EXPECT_EQ((std::vector<double>{image.width, image.height, image.hotX, image.hotY}),
                  (std::vector<double>{12, 16, 2, 3}));
    }
    expectImage(v.messages<M::Cursor>()[1], kArrow, 2);

    // Odd pixel sizes and hot spots become half points: the viewer draws the PNG at exactly half
    // its pixels, its hot spot on the pixel the desktop names.
    const CursorBitmap odd = FakeCursorSource::solid(25, 33, 5, 7, 0x102030ff);
    cursor->setImage(odd);
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 3u);
    {
        const auto image = *v.messages<M::Cursor>()[2].image;
        EXPECT_EQ((std::vector<double>{image.width, image.height, image.hotX, image.hotY}),
                  (std::vector<double>{12.5, 16.5, 2.5, 3.5}));
    }
    expectImage(v.messages<M::Cursor>()[2], odd, 2);

    // Back on the main display: pixels are points again.
    send(session, M{M::SelectDisplay{1}});
    ticks(3);
    ASSERT_EQ(v.messages<M::Cursor>().size(), 4u);
    expectImage(v.messages<M::Cursor>()[3], odd);
}

}  // namespace
}  // namespace brivel::sessiontest
