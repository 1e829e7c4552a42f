/*
 * Drives X11ScreenCapture against a test X server, drawing known colours with an XClient and
 * checking what arrives: frame size, NV12 colour at chosen pixels, when frames are and are not
 * sent, updates, stops, and release from inside a callback. The fixture starts each capture with
 * callbacks that record frames, stop reasons and the start result in a shared Received under its
 * mutex and wake its condition variable. The test thread waits on that with a deadline. Colours
 * are compared by converting the drawn sRGB value with BT.709 limited-range formulas, allowing a
 * difference of 2. Windows claimed with this process's id and host name stand for the host's own
 * windows, whose changes must send no frame.
 */
#include "platform/linux/x11/X11ScreenCapture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "Services.hpp"
#include "base/Locked.hpp"
#include "support/desktop/XClient.hpp"
#include "platform/linux/x11/X11Displays.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;

// What a capture delivered, for a test thread to wait on.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ScreenFrame> frames;
    std::vector<std::string> stops;
    // The outer optional stays empty until the start callback runs; the inner one holds the
    // start's error and is empty on success.
    std::optional<std::optional<std::string>> started;
    // Set only by stop callbacks, which TearDown and NothingArrivesAfterTheStopCompletes wait on.
    bool stopped = false;

    // The predicate runs with the mutex held, so it may read frames, stops and started directly;
    // the wait returns false if the limit passes first.
    template <class Predicate>
    bool waitUntil(Predicate ready, std::chrono::milliseconds limit = 3000ms) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return ready(); });
    }
    size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Returns a copy taken under the lock, so it stays valid while callbacks grow the vector; at()
    // throws on a missing index.
    ScreenFrame frame(size_t index) {
        std::lock_guard lock(mutex);
        return frames.at(index);
    }
};

struct Yuv {
    int y, cb, cr;
};

// BT.709 limited range of an sRGB colour, as the encoder expects it.
Yuv bt709(std::uint32_t rgb) {
    // Each channel is scaled to 0..1; for example, 0xff0000 gives r=1 and g=b=0.
    const double r = (rgb >> 16 & 0xff) / 255.0, g = (rgb >> 8 & 0xff) / 255.0, b = (rgb & 0xff) / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // Adding 0.5 before truncation rounds. Red gives Y=int(16+46.56+0.5)=63,
    // Cb=int(128-25.66+0.5)=102, and Cr=int(128+112+0.5)=240.
    return {int(16 + 219 * y + 0.5), int(128 + 224 * (b - y) / 1.8556 + 0.5), int(128 + 224 * (r - y) / 1.5748 + 0.5)};
}

Yuv sample(const PixelBuffer& buffer, int x, int y) {
    // NV12 has a full-size luma plane and one interleaved Cb,Cr pair per 2x2 block, so both
    // coordinates are halved and x is doubled for the pair. For example, pixel 101,301 reads
    // chroma row 150 at byte 100.
    const std::uint8_t* chroma = buffer.chroma() + (y / 2) * buffer.chromaStride() + (x / 2) * 2;
    return {buffer.luma()[y * buffer.lumaStride() + x], chroma[0], chroma[1]};
}

void expectColour(const PixelBuffer& buffer, int x, int y, std::uint32_t rgb) {
    const Yuv got = sample(buffer, x, y), want = bt709(rgb);
    // Each component may differ by 2, which allows for rounding in the conversion.
    EXPECT_NEAR(got.y, want.y, 2) << "luma at " << x << "," << y;
    EXPECT_NEAR(got.cb, want.cb, 2) << "Cb at " << x << "," << y;
    EXPECT_NEAR(got.cr, want.cr, 2) << "Cr at " << x << "," << y;
}

std::string thisMachine() {
    // The buffer is zero-filled and gethostname may write only 255 bytes, so the name stays
    // terminated even if it is truncated.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The value passed to claim to mark a window as this process's.
const std::uint32_t kThisProcess = std::uint32_t(getpid());

class X11ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        ASSERT_TRUE(client.connected());
        std::string error;
        displays = X11Displays::create(error);
        ASSERT_TRUE(displays) << error;
        // Captures of mainID see the red and blue window opened next.
        mainID = displays->mainDisplayID();
        // The main monitor shows one window: red on the left half, blue on the right.
        window = client.openWindow(0, 0, 1920, 1080, kRed);
        // The split at x=960 lets tests check each half.
        client.fill(window, 960, 0, 960, 1080, kBlue);
    }

    void TearDown() override {
        // Only tests that set capture are stopped here. The wait for the stop callback ends before
        // the fixture's members go, since every callback captures this.
        if (capture) {
            capture->stop([this] {
                std::lock_guard lock(received.mutex);
                received.stopped = true;
                received.arrived.notify_all();
            });
            EXPECT_TRUE(received.waitUntil([&] { return received.stopped; }));
        }
    }

    void start(CaptureConfig config, SoundCaptureFactory sound = {}) {
        capture = std::make_shared<X11ScreenCapture>(std::move(sound));
        capture->onFrame = [this](ScreenFrame frame) {
            std::lock_guard lock(received.mutex);
            // With keepFrames off, only the time is recorded and the buffer is let go at once.
            // Tests that only count frames therefore hold no buffer from the pool.
            if (keepFrames) received.frames.push_back(std::move(frame));
            else received.frames.push_back({nullptr, frame.time});
            received.arrived.notify_all();
        };
        capture->onStop = [this](std::string reason) {
            std::lock_guard lock(received.mutex);
            received.stops.push_back(reason);
            received.arrived.notify_all();
        };
        // The start result comes through the last callback. Waiting for it means start() returns
        // only once the capture has begun or failed.
        capture->start(config, frameQueue, audioQueue, [this](std::optional<std::string> error) {
            std::lock_guard lock(received.mutex);
            received.started = error;
            received.arrived.notify_all();
        });
        ASSERT_TRUE(received.waitUntil([&] { return received.started.has_value(); }));
    }

    // Captures the main display with `ours` claimed as this process's window, once drawing in it
    // has been seen to send nothing.
    void startBesideOurWindow(xcb_window_t ours) {
        client.claim(ours, kThisProcess, thisMachine());
        keepFrames = false;
        start({mainID, 0, 0, false});
        // The first frame is the full picture. After it, a fill in our window must bring no second
        // frame within 400 ms; the callers then reshape or move that window.
        ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
        client.fill(ours, 10, 10, 40, 40, kWhite);
        ASSERT_FALSE(received.waitUntil([&] { return received.frames.size() > 1; }, 400ms)) << "our own change";
    }

    std::optional<std::string> update(CaptureConfig config) {
        // A nested optional, as with started: it is set once the callback answers, and the inner
        // value is empty on success.
        std::optional<std::optional<std::string>> result;
        capture->update(config, [&](std::optional<std::string> error) {
            std::lock_guard lock(received.mutex);
            result = error;
            received.arrived.notify_all();
        });
        EXPECT_TRUE(received.waitUntil([&] { return result.has_value(); }));
        // A missing answer reads as the error "no answer", so a caller comparing the result to
        // nullopt fails.
        return result.value_or("no answer");
    }

    // Colours are 0xRRGGBB, the form bt709 reads.
    static constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00, kWhite = 0xffffff;
    test::XClient client;
    std::shared_ptr<X11Displays> displays;
    std::uint32_t mainID = 0;
    xcb_window_t window = 0;
    // Handed to start; CanBeReleasedFromItsOwnCallback also posts to frameQueue itself to see it
    // still runs jobs.
    QueuePtr frameQueue = makeThreadQueue("brivel.capture");
    QueuePtr audioQueue = makeThreadQueue("brivel.audio");
    std::shared_ptr<X11ScreenCapture> capture;
    Received received;
    // Off in tests that only count frames; see the frame callback in start.
    bool keepFrames = true;
};

TEST_F(X11ScreenCaptureTest, DeliversTheDrawnPatternAsNV12) {
    // A 960x540 request scales the 1920x1080 monitor by half, so red and blue meet at x=480 in the
    // frame.
    start({mainID, 960, 540, false});
    ASSERT_TRUE(received.started);
    ASSERT_EQ(*received.started, std::nullopt);
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
    auto frame = received.frame(0);
    ASSERT_TRUE(frame.buffer);
    EXPECT_EQ(frame.buffer->width(), 960);
    EXPECT_EQ(frame.buffer->height(), 540);
    // frame.time is on the monotonicSeconds clock; 2 s allows for startup.
    EXPECT_NEAR(frame.time, monotonicSeconds(), 2.0);
    expectColour(*frame.buffer, 100, 100, kRed);
    expectColour(*frame.buffer, 860, 440, kBlue);
}

TEST_F(X11ScreenCaptureTest, AStillScreenGivesNoFramesAndAChangeGivesOne) {
    start({mainID, 0, 0, false});  // no size: the display's own
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
    EXPECT_EQ(received.frame(0).buffer->width(), 1920);
    EXPECT_EQ(received.frame(0).buffer->height(), 1080);

    // With nothing drawn, the first frame stays the only one; 400 ms bounds the wait for a stray
    // one.
    EXPECT_FALSE(received.waitUntil([&] { return received.frames.size() > 1; }, 400ms)) << "the screen is still";

    // Drawing beside the captured monitor changes nothing there.
    const xcb_window_t aside = client.openWindow(2400, 100, 200, 200, kGreen);
    client.fill(aside, 0, 0, 200, 200, kWhite);
    EXPECT_FALSE(received.waitUntil([&] { return received.frames.size() > 1; }, 300ms));

    client.fill(window, 0, 0, 200, 200, kGreen);
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() > 1; }));
    auto changed = received.frame(received.frameCount() - 1);
    expectColour(*changed.buffer, 100, 100, kGreen);
    // The unchanged right half is still blue in the new frame.
    expectColour(*changed.buffer, 1800, 1000, kBlue);
    EXPECT_GT(changed.time, received.frame(0).time);
}

// The host's own windows (a live session's border and pill) may change all the time; the viewer
// must not be sent a frame for that, and must still see everything else that changes.
struct OwnWindowCase {
    const char* name;
    bool sendsAFrame;
    // Lays windows out over the desktop window and says where to draw a change.
    std::function<std::pair<xcb_window_t, xcb_point_t>(test::XClient&, xcb_window_t desktop)> layOut;
};

// gtest calls PrintTo to name a parameter in failure messages, instead of printing its bytes.
void PrintTo(const OwnWindowCase& c, std::ostream* out) { *out << c.name; }

// Each case returns a window and a point in that window's coordinates to fill; sendsAFrame says
// whether that fill must reach the viewer.
const OwnWindowCase kOwnWindowCases[] = {
    {"OurWindow", false,
     [](test::XClient& x, xcb_window_t) {
         const xcb_window_t ours = x.openWindow(100, 100, 300, 200, 0x00ff00);
         x.claim(ours, kThisProcess, thisMachine());
         return std::pair{ours, xcb_point_t{10, 10}};
     }},
    {"AnotherProcessWindow", true,
     [](test::XClient& x, xcb_window_t) {
         const xcb_window_t theirs = x.openWindow(100, 100, 300, 200, 0x00ff00);
         // Only the process id differs, by one, so the claim does not match this process.
         x.claim(theirs, kThisProcess + 1, thisMachine());
         return std::pair{theirs, xcb_point_t{10, 10}};
     }},
    {"OurProcessIdOnAnotherMachine", true,
     [](test::XClient& x, xcb_window_t) {
         const xcb_window_t theirs = x.openWindow(100, 100, 300, 200, 0x00ff00);
         // Same id but a different host name, so a match needs both.
         x.claim(theirs, kThisProcess, "elsewhere.invalid");
         return std::pair{theirs, xcb_point_t{10, 10}};
     }},
    {"AWindowAboveOursDrawingOverIt", true,
     [](test::XClient& x, xcb_window_t) {
         const xcb_window_t ours = x.openWindow(100, 100, 300, 200, 0x00ff00);
         x.claim(ours, kThisProcess, thisMachine());
         const xcb_window_t above = x.openWindow(300, 150, 300, 200, 0xffffff);
         return std::pair{above, xcb_point_t{10, 10}};  // at 310,160: over our window
     }},
    {"TheDesktopInsideOurRing", true,
     [](test::XClient& x, xcb_window_t desktop) {
         const xcb_window_t ring = x.openWindow(100, 100, 400, 400, 0x00ff00);
         x.claim(ring, kThisProcess, thisMachine());
         // The hole shows the desktop at screen 150..450 on both axes; the fill at desktop 250,250
         // lands in it.
         x.cutHole(ring, 50, 50, 300, 300);
         return std::pair{desktop, xcb_point_t{250, 250}};
     }},
    {"OurWindowBelowOurRing", false,
     [](test::XClient& x, xcb_window_t) {
         const xcb_window_t ours = x.openWindow(100, 100, 300, 200, 0x00ff00);
         x.claim(ours, kThisProcess, thisMachine());
         // A full-screen ring with a 20-pixel border. The fill at screen 110,110 lies within the
         // hole, where our own window shows below it.
         const xcb_window_t ring = x.openWindow(0, 0, 1920, 1080, 0xffffff);
         x.claim(ring, kThisProcess, thisMachine());
         x.cutHole(ring, 20, 20, 1880, 1040);
         return std::pair{ours, xcb_point_t{10, 10}};
     }},
    {"OurWindowInAWindowManagersFrame", false,
     [](test::XClient& x, xcb_window_t) {
         const xcb_window_t frame = x.openWindow(100, 100, 400, 300, 0xffffff);
         // Only the child is claimed; its unclaimed parent plays a window manager's frame.
         const xcb_window_t ours = x.openChild(frame, 10, 30, 300, 200, 0x00ff00);
         x.claim(ours, kThisProcess, thisMachine());
         return std::pair{ours, xcb_point_t{10, 10}};
     }},
};

class OwnWindowsCaptureTest : public X11ScreenCaptureTest, public ::testing::WithParamInterface<OwnWindowCase> {};

TEST_P(OwnWindowsCaptureTest, OnlyChangesOutsideOurWindowsSendFrames) {
    // The layout is made before the capture starts, so the first frame already shows it.
    const auto [target, at] = GetParam().layOut(client, window);
    keepFrames = false;
    start({mainID, 0, 0, false});
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));

    client.fill(target, at.x, at.y, 40, 40, kBlue);
    // When a frame must come, the wait is 3 s; when none may come, it is only 400 ms.
    EXPECT_EQ(received.waitUntil([&] { return received.frames.size() > 1; }, GetParam().sendsAFrame ? 3000ms : 400ms),
              GetParam().sendsAFrame);

    const size_t before = received.frameCount();
    // A change at 1500,900 lies outside every claimed window's visible area and must always send a
    // frame. This shows that a case which sent nothing did not simply stop capturing.
    client.fill(window, 1500, 900, 40, 40, kGreen);
    EXPECT_TRUE(received.waitUntil([&] { return received.frames.size() > before; })) << "the desktop's change";
}

// The empty prefix means each instance is named by its case's name alone.
INSTANTIATE_TEST_SUITE_P(, OwnWindowsCaptureTest, ::testing::ValuesIn(kOwnWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11ScreenCaptureTest, OurWindowReshapedAfterItWasSeenCountsInItsNewShape) {
    const xcb_window_t ours = client.openWindow(100, 100, 400, 400, kGreen);
    ASSERT_NO_FATAL_FAILURE(startBesideOurWindow(ours));

    // The border of a live session is shaped into a ring after it is shown.
    client.cutHole(ours, 50, 50, 300, 300);
    const size_t before = received.frameCount();
    // Desktop point 250,250 lies inside the hole (screen 150..450), where the desktop now shows
    // through.
    client.fill(window, 250, 250, 40, 40, kWhite);
    EXPECT_TRUE(received.waitUntil([&] { return received.frames.size() > before; })) << "the desktop inside the ring";
}

TEST_F(X11ScreenCaptureTest, OurClientMovedInsideItsFrameLeavesItsOldPlaceToTheFrame) {
    const xcb_window_t frame = client.openWindow(100, 100, 600, 400, kWhite);
    const xcb_window_t ours = client.openChild(frame, 10, 30, 200, 150, kGreen);
    ASSERT_NO_FATAL_FAILURE(startBesideOurWindow(ours));

    // The client moves within the frame, which stays put; once the frames of the move itself
    // have come, the frame draws where the client was.
    client.move(ours, 350, 200);
    size_t before = received.frameCount();
    while (received.waitUntil([&] { return received.frames.size() > before; }, 300ms)) before = received.frameCount();
    // Frame-relative 20,40 is screen 120,140, inside the client's old place.
    client.fill(frame, 20, 40, 40, 40, kBlue);
    EXPECT_TRUE(received.waitUntil([&] { return received.frames.size() > before; })) << "the frame where ours was";
}

TEST_F(X11ScreenCaptureTest, UpdatesDeliverACompleteFrameAtTheNewSize) {
    start({mainID, 640, 360, false});
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
    // update answers nullopt on success.
    EXPECT_EQ(update({mainID, 1280, 720, false}), std::nullopt);
    // The update brings a complete frame at the new size without any drawing.
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 2; }));
    EXPECT_EQ(received.frame(1).buffer->width(), 1280);
    EXPECT_EQ(received.frame(1).buffer->height(), 720);

    // An unknown display is refused and the stream goes on as it was.
    EXPECT_EQ(update({12345, 1280, 720, false}), std::string("The display is gone"));
    client.fill(window, 0, 0, 100, 100, kWhite);
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 3; }));
    EXPECT_EQ(received.frame(2).buffer->width(), 1280);
    // Refusing the update did not end the stream.
    EXPECT_TRUE(received.stops.empty());
}

TEST_F(X11ScreenCaptureTest, CapturesAnAddedMonitorAndStopsWhenItGoes) {
    auto added = displays->addVirtualDisplay({"BrivelCaptured", 1, 1280, 720, 1, 96});
    ASSERT_TRUE(added.error.empty()) << added.error;
    // The added monitor is placed right of the main one, at x 1920.
    ASSERT_EQ(displays->find(added.id)->bounds, (Rect{1920, 0, 1280, 720}));
    // The green window covers the whole added monitor, so its middle, 640,360, reads green.
    const xcb_window_t side = client.openWindow(1920, 0, 1280, 720, kGreen);
    (void)side;
    start({added.id, 0, 0, false});
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
    auto frame = received.frame(0);
    EXPECT_EQ(frame.buffer->width(), 1280);
    expectColour(*frame.buffer, 640, 360, kGreen);

    ASSERT_TRUE(displays->removeVirtualDisplay(added.id));
    // Removing the monitor ends the capture on its own, and onStop reports it once.
    ASSERT_TRUE(received.waitUntil([&] { return !received.stops.empty(); }));
    EXPECT_EQ(received.stops, std::vector<std::string>{"The display is gone"});
}

TEST_F(X11ScreenCaptureTest, AnUnknownDisplayFailsTheStart) {
    start({987654, 640, 360, false});
    ASSERT_TRUE(received.started);
    EXPECT_EQ(*received.started, std::optional<std::string>("The display is gone"));
    // A failed start leaves no running capture, so an update is refused.
    EXPECT_EQ(update({mainID, 640, 360, false}), std::string("The screen capture is not running"));
}

TEST_F(X11ScreenCaptureTest, HeldBuffersMakeItSkipGrabsUntilOneIsFree) {
    start({mainID, 320, 180, false});
    // Every change makes a frame while buffers are free.
    constexpr size_t pool = X11ScreenCapture::kPoolSize;
    for (size_t i = 0; i < pool; ++i) {
        // Alternating colours make every fill a real change.
        client.fill(window, 0, 0, 400, 400, i % 2 ? kWhite : kGreen);
        ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= i + 1; }));
    }
    client.fill(window, 0, 0, 400, 400, kBlue);
    // With every buffer held, the blue change brings no frame yet.
    EXPECT_FALSE(received.waitUntil([&] { return received.frames.size() > pool; }, 300ms));

    {
        std::lock_guard lock(received.mutex);
        // Dropping the oldest frame frees its buffer.
        received.frames.erase(received.frames.begin());  // one buffer back to the pool
    }
    // The count is back to pool once the pending blue change takes the freed buffer.
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= pool; }));
    expectColour(*received.frame(pool - 1).buffer, 20, 20, kBlue);  // the change was kept, not lost
}

// Only what changed is read and converted again; a picture back from the pool must still show
// every change made since it was last filled, in whatever rows, and nothing stale.
TEST_F(X11ScreenCaptureTest, PicturesBackFromThePoolShowEveryChangeSinceTheyWereFilled) {
    start({mainID, 0, 0, false});
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
    const struct {
        int x, y;
        std::uint32_t rgb;
    } changes[] = {{100, 100, kGreen}, {1500, 900, kWhite}, {700, 500, kGreen}, {100, 100, kWhite},
                   {1500, 40, kGreen}, {1500, 900, kRed},   {300, 1000, kBlue},
                   // Odd edges, again and again so that a picture converts only these rows: its
                   // chroma rows still pair screen rows 2n and 2n+1.
                   {300, 101, kWhite}, {300, 101, kGreen}, {300, 101, kWhite}, {300, 101, kGreen}};
    auto expectBlend = [](const PixelBuffer& buffer, int x, int y, std::uint32_t upper, std::uint32_t lower) {
        std::uint32_t mean = 0;
        // Chroma is expected where one chroma row pairs two screen rows of different colours. Each
        // channel is averaged, rounding up; red and white give 0xff8080.
        for (int shift : {0, 8, 16}) mean |= (((upper >> shift & 0xff) + (lower >> shift & 0xff) + 1) / 2) << shift;
        const Yuv got = sample(buffer, x, y), want = bt709(mean);
        EXPECT_NEAR(got.cb, want.cb, 2) << "Cb of rows " << y << "-" << y + 1;
        EXPECT_NEAR(got.cr, want.cr, 2) << "Cr of rows " << y << "-" << y + 1;
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        client.fill(window, changes[i].x, changes[i].y, 60, 60, changes[i].rgb);
        // At most the held newest frame plus the next one exist here, so waiting for two waits for
        // this change's frame.
        ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 2; })) << "change " << i;
        const ScreenFrame frame = received.frame(1);
        // Every change so far at its place, the latest colour winning; the rest as first drawn.
        for (size_t j = 0; j <= i; ++j) {
            bool overdrawn = false;
            for (size_t k = j + 1; k <= i; ++k)
                overdrawn |= changes[k].x == changes[j].x && changes[k].y == changes[j].y;
            // Each earlier change is checked at its centre, unless a later change filled the same
            // spot.
            if (!overdrawn) expectColour(*frame.buffer, changes[j].x + 30, changes[j].y + 30, changes[j].rgb);
        }
        // Either side of the red/blue split at 960, away from every change, the first drawing must
        // remain.
        expectColour(*frame.buffer, 960 - 40, 300, kRed);
        expectColour(*frame.buffer, 960 + 40, 300, kBlue);
        // For an odd y, the row above the fill and its last row share chroma rows with red below
        // and above. For y 101, these are rows 100-101 and 160-161.
        if (changes[i].y % 2) {
            expectBlend(*frame.buffer, changes[i].x + 30, changes[i].y - 1, kRed, changes[i].rgb);
            expectBlend(*frame.buffer, changes[i].x + 30, changes[i].y + 59, changes[i].rgb, kRed);
        }
        std::lock_guard lock(received.mutex);
        // The newest stays held, the one before goes back to the pool for a later frame.
        received.frames.erase(received.frames.begin());
    }
}

TEST_F(X11ScreenCaptureTest, NothingArrivesAfterTheStopCompletes) {
    keepFrames = false;
    start({mainID, 320, 180, false});
    ASSERT_TRUE(received.waitUntil([&] { return received.frames.size() >= 1; }));
    bool stoppedOnce = false;
    // The test's own stop callback replaces TearDown's wait; it records that it ran.
    capture->stop([&] {
        std::lock_guard lock(received.mutex);
        stoppedOnce = true;
        received.stopped = true;
        received.arrived.notify_all();
    });
    ASSERT_TRUE(received.waitUntil([&] { return received.stopped; }));
    const size_t atStop = received.frameCount();
    // Five alternating fills after the stop must bring nothing within 300 ms.
    for (int i = 0; i < 5; ++i) client.fill(window, 0, 0, 100, 100, i % 2 ? kWhite : kGreen);
    EXPECT_FALSE(received.waitUntil([&] { return received.frames.size() > atStop; }, 300ms));
    EXPECT_TRUE(stoppedOnce);
}

TEST_F(X11ScreenCaptureTest, CanBeReleasedFromItsOwnCallback) {
    // The last owner lets go while a frame is being delivered: no wait on itself, no crash.
    auto owner = std::make_shared<Locked<std::shared_ptr<X11ScreenCapture>>>(std::make_shared<X11ScreenCapture>());
    auto own = owner->get();
    own->onFrame = [this, owner](ScreenFrame) {
        owner->set(nullptr);
        std::lock_guard lock(received.mutex);
        received.stopped = true;
        received.arrived.notify_all();
    };
    // A null start callback, so nothing waits on the start's result.
    own->start({mainID, 320, 180, false}, frameQueue, audioQueue, nullptr);
    // After this, owner holds the last pointer to the capture.
    own.reset();
    EXPECT_TRUE(received.waitUntil([&] { return received.stopped; }));
    // The frame queue is not stuck in the callback.
    bool ran = false;
    // A job posted after the release must run, showing the frame queue's thread is free again.
    frameQueue->async([&] {
        std::lock_guard lock(received.mutex);
        ran = true;
        received.arrived.notify_all();
    });
    EXPECT_TRUE(received.waitUntil([&] { return ran; }));
}

}  // namespace
}  // namespace brivel
