// The clipboard of a live session through the real host, whose main queue is Qt's GUI thread
// as in brivel-host, against another program on the test X server (xclip).
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "LiveHost.hpp"
#include "LiveViewer.hpp"
#include "platform/Services.hpp"
#include "support/desktop/ChangeWatch.hpp"
#include "support/desktop/XClient.hpp"
#include "platform/linux/qt/QtMainQueue.hpp"
#include "platform/linux/qtclipboard/QtPasteboard.hpp"
#include "session/PngCheck.hpp"
#include "support/desktop/TestImages.hpp"
#include "support/desktop/TextFieldApp.hpp"
#include "support/process/PeakMemory.hpp"
#include "support/qt/XClip.hpp"

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using test::XClip;

// Resident memory of this process, which is the host's.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Checks again each time the CLIPBOARD changes hands (every write takes it anew), 20 s at most.
bool eventually(const std::function<bool()>& condition) { return test::ChangeWatch().clipboard().until(condition); }

std::size_t clipsLike(const ViewerLog& log, const Clip& clip) {
    std::size_t count = 0;
    for (const auto& message : log.messages<M::Clipboard>()) count += message.clip == clip;
    return count;
}

std::size_t imagesSent(const ViewerLog& log) {
    std::size_t count = 0;
    for (const auto& message : log.messages<M::Clipboard>()) count += message.clip.png.has_value();
    return count;
}

// The host's real clipboard, telling the test each time the host sized an image of a format
// other than PNG: the poll has then looked at that copy, and decides on it at once.
class WatchedPasteboard final : public Pasteboard {
public:
    explicit WatchedPasteboard(std::shared_ptr<Pasteboard> real) : real_(std::move(real)) {}

    // True once `count` images have been sized in all; false after 20 s.
    bool waitSized(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sized_ >= count; });
    }
    int sized() {
        std::lock_guard lock(mutex_);
        return sized_;
    }

    std::int64_t changeCount() override { return real_->changeCount(); }
    Offer offer() override { return real_->offer(); }
    std::optional<std::string> readText() override { return real_->readText(); }
    std::optional<Bytes> readPNG() override { return real_->readPNG(); }
    std::optional<Bytes> read(const std::string& type) override { return real_->read(type); }
    std::optional<ImageSize> imageSize(ByteView data, const std::string& type) override {
        auto size = real_->imageSize(data, type);
        std::lock_guard lock(mutex_);
        ++sized_;
        changed_.notify_all();
        return size;
    }
    std::optional<Bytes> imageAsPNG(ByteView data, const std::string& type, std::int64_t maxPixels) override {
        return real_->imageAsPNG(data, type, maxPixels);
    }
    void clear() override { real_->clear(); }
    void writeText(const std::string& text) override { real_->writeText(text); }
    void writePNG(const Bytes& png) override { real_->writePNG(png); }

private:
    const std::shared_ptr<Pasteboard> real_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int sized_ = 0;
};

class ClipboardSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        host_ = std::make_unique<LiveHost>(QtMainQueue::create(), [this]() -> std::shared_ptr<Pasteboard> {
            auto real = QtPasteboard::create();
            if (!real) return nullptr;
            pasteboard_ = std::make_shared<WatchedPasteboard>(std::move(real));
            return pasteboard_;
        });
        const auto failure = host_->start();
        ASSERT_FALSE(failure) << *failure;
        key_ = host_->viewerPairingKey();
        ASSERT_TRUE(key_);
        viewer_ = std::make_unique<LiveViewer>(host_->viewer().deviceID, *key_,
                                               M::Start{SessionMode::control, std::nullopt, TransportKind::lan, false});
        ASSERT_TRUE(host_->waitFor([](const HostState& s) { return s.lanReady && s.lanPort; }));
        const auto connected = viewer_->connect(tools::connectLan(viewer_->queue(), "127.0.0.1", *host_->state().lanPort));
        ASSERT_FALSE(connected) << *connected;
        ASSERT_TRUE(viewer_->waitFor([](const ViewerLog& log) { return !log.messages<M::ControlState>().empty(); }));
        // The session watches the clipboard once its capture runs: copy until a copy arrives.
        for (int attempt = 0; attempt < 40 && viewer_->log().messages<M::Clipboard>().empty(); ++attempt) {
            XClip warmUp("UTF8_STRING", bytesOf("warm-up " + std::to_string(attempt)));
            viewer_->waitFor([](const ViewerLog& log) { return !log.messages<M::Clipboard>().empty(); }, 1s);
        }
        ASSERT_FALSE(viewer_->log().messages<M::Clipboard>().empty()) << "the session never sent a copy";
    }

    void TearDown() override {
        if (host_) {
            EXPECT_TRUE(host_->stop());
        }
        viewer_.reset();
        host_.reset();
    }

    // A ping's pong: the session still answers, and everything sent before it was handled.
    bool answers(double t) {
        viewer_->send(M{M::Ping{t}});
        return viewer_->waitFor([t](const ViewerLog& log) {
            for (const auto& pong : log.messages<M::Pong>())
                if (pong.t == t) return true;
            return false;
        });
    }
    // Waits for the main queue too, where the clip is written.
    void settle(double t) {
        ASSERT_TRUE(answers(t));
        host_->onMain([] {});
    }

    std::shared_ptr<WatchedPasteboard> pasteboard_;  // set on the main queue while the host starts
    std::unique_ptr<LiveHost> host_;
    std::optional<Bytes> key_;
    std::unique_ptr<LiveViewer> viewer_;
};

TEST_F(ClipboardSessionTest, CopiesTravelBothWaysOnceEachAndTheViewersOwnNeverComesBack) {
    // The viewer's copy becomes the desktop's.
    const Clip fromPhone{"from the phone \xe2\x9c\x93", std::nullopt};
    viewer_->send(M{M::Clipboard{fromPhone}});
    EXPECT_TRUE(eventually([&] { return XClip::read("UTF8_STRING") == bytesOf(*fromPhone.text); }));

    // Copies on the desktop reach the viewer, once each.
    const Clip text{"copied on the desktop", std::nullopt};
    {
        XClip owner("UTF8_STRING", bytesOf(*text.text));
        EXPECT_TRUE(viewer_->waitFor([&](const ViewerLog& log) { return clipsLike(log, text) > 0; }));
    }
    const Clip image{std::nullopt, test::makePNG(120, 80)};
    {
        XClip owner("image/png", *image.png);
        EXPECT_TRUE(viewer_->waitFor([&](const ViewerLog& log) { return clipsLike(log, image) > 0; }));
    }
    // Several polls later: still once each, and the viewer's own clip never came back.
    viewer_->waitFor([](const ViewerLog&) { return false; }, 1500ms);
    const ViewerLog log = viewer_->log();
    EXPECT_EQ(clipsLike(log, text), 1u);
    EXPECT_EQ(clipsLike(log, image), 1u);
    EXPECT_EQ(clipsLike(log, fromPhone), 0u);
}

TEST_F(ClipboardSessionTest, PasteClipPastesWithControlVUnlessTheViewerStoppedControlling) {
    test::XClient field;
    ASSERT_TRUE(field.connected());
    field.openWindow(100, 100, 200, 50, 0xffffff);
    field.sync();
    // The keys the focused window receives, as keysyms, until a quiet half second.
    auto pressed = [&] {
        std::vector<std::uint32_t> keys;
        while (auto event = field.nextEvent(0.5))
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event.get());
                keys.push_back(field.keysym(press->detail, false));
            }
        return keys;
    };
    constexpr std::uint32_t kControl = 0xffe3, kV = 'v';

    viewer_->send(M{M::PasteClip{Clip{"pasted text", std::nullopt}}});
    settle(1);
    EXPECT_TRUE(eventually([&] { return XClip::read("UTF8_STRING") == bytesOf("pasted text"); }));
    settle(2);
    EXPECT_EQ(pressed(), (std::vector<std::uint32_t>{kControl, kV}));

    // A switch to watching at once: the clip is written, no key is pressed.
    viewer_->send(M{M::PasteClip{Clip{"written, not pasted", std::nullopt}}});
    viewer_->send(M{M::SetMode{SessionMode::view}});
    settle(3);
    EXPECT_TRUE(eventually([&] { return XClip::read("UTF8_STRING") == bytesOf("written, not pasted"); }));
    settle(4);
    EXPECT_TRUE(pressed().empty());

    // While watching, the viewer's clips change nothing.
    viewer_->send(M{M::Clipboard{Clip{"ignored", std::nullopt}}});
    viewer_->send(M{M::PasteClip{Clip{"ignored too", std::nullopt}}});
    settle(5);
    EXPECT_EQ(XClip::read("UTF8_STRING"), bytesOf("written, not pasted"));
    EXPECT_TRUE(pressed().empty());
}

TEST_F(ClipboardSessionTest, BadPicturesLeaveTheTextOrNothingAndTheSessionGoesOn) {
    const long before = residentBytes();
    // A 1x1 picture declaring 100000x100000 pixels: its text is written instead.
    const Bytes huge = test::withDeclaredSize(test::makePNG(1, 1), 100000, 100000);
    viewer_->send(M{M::Clipboard{Clip{"the caption", huge}}});
    settle(1);
    EXPECT_TRUE(eventually([&] { return XClip::read("UTF8_STRING") == bytesOf("the caption"); }));
    EXPECT_FALSE(XClip::read("image/png"));

    // A truncated picture alone is refused: the caption stays.
    Bytes truncated = test::makePNG(300, 300, 0x12345678);
    truncated.resize(truncated.size() / 2);
    viewer_->send(M{M::PasteClip{Clip{std::nullopt, truncated}}});
    settle(2);
    EXPECT_EQ(XClip::read("UTF8_STRING"), bytesOf("the caption"));
    EXPECT_FALSE(XClip::read("image/png"));

    // The huge one alone, again and again: nothing written, nothing decoded.
    for (int i = 0; i < 20; ++i) viewer_->send(M{M::Clipboard{Clip{std::nullopt, huge}}});
    EXPECT_TRUE(answers(3)) << "the session goes on";
    host_->onMain([] {});
    EXPECT_FALSE(XClip::read("image/png"));
    EXPECT_LT(residentBytes() - before, 20l << 20);
    EXPECT_FALSE(viewer_->log().closed);

    // A hundred million pixels in one row, under the pixel cap and 759 KB: a row of 800 MB to
    // check. Refused before a row is held: the caption stays, and memory does not leap.
    const Bytes longRow = test::makeBlankPNG(99'999'999, 1);
    ASSERT_TRUE(testing::resetPeakMemory());
    const long beforeLongRow = testing::peakMemoryBytes();
    viewer_->send(M{M::Clipboard{Clip{std::nullopt, longRow}}});
    settle(5);
    EXPECT_EQ(XClip::read("UTF8_STRING"), bytesOf("the caption"));
    EXPECT_LT(testing::peakMemoryBytes() - beforeLongRow, 256l << 20) << "the check held rows of hundreds of megabytes";
}

TEST_F(ClipboardSessionTest, APhonePhotoIsPastedAndAPictureOverTheCapLeavesItThere) {
    // 4032x3024: 12.2 million pixels, as phones take them.
    const Bytes photo = test::makePNG(4032, 3024, 0x80a0c0ff);
    viewer_->send(M{M::PasteClip{Clip{std::nullopt, photo}}});
    settle(1);
    EXPECT_TRUE(eventually([&] { return XClip::read("image/png") == photo; }));

    viewer_->send(M{M::PasteClip{Clip{std::nullopt, test::withDeclaredSize(test::makePNG(1, 1), 10001, 10000)}}});
    settle(2);
    EXPECT_EQ(XClip::read("image/png"), photo) << "the refused picture left the photo in place";
}

TEST_F(ClipboardSessionTest, ATiffOnlyCopyIsSentAsPngWithinTheCapElseNothing) {
    ASSERT_TRUE(pasteboard_);
    {
        XClip owner("image/tiff", test::makeTIFF(4000, 3000));
        EXPECT_TRUE(viewer_->waitFor([](const ViewerLog& log) {
            for (const auto& message : log.messages<M::Clipboard>())
                if (message.clip.png && pngDeclaredSize(*message.clip.png) == ImageSize{4000, 3000} &&
                    pngDecodes(*message.clip.png))
                    return true;
            return false;
        })) << "the 4000x3000 TIFF did not arrive as PNG";
    }
    struct Case {
        const char* name;
        Bytes tiff;
    };
    const std::vector<Case> cases = {
        {"4002x3000, over 12,000,000 pixels", test::makeTIFF(4002, 3000)},
        {"a size that cannot be read", test::makeTIFFWithoutDirectory()},
    };
    double t = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t images = imagesSent(viewer_->log());
        const int sized = pasteboard_->sized();
        XClip owner("image/tiff", c.tiff);
        ASSERT_TRUE(pasteboard_->waitSized(sized + 1)) << "the host never looked at the copy";
        settle(t++);
        EXPECT_EQ(imagesSent(viewer_->log()), images);
    }
}

TEST_F(ClipboardSessionTest, PasteClipPastesIntoATerminalWithControlShiftV) {
    BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_ATSPI", "The test accessibility bus");
    test::TextFieldApp terminal("terminal_app.py");
    ASSERT_TRUE(terminal.waitReady());
    // The session knows the terminal has the focus once it reports it as a place to type, at
    // (200, 300) of the 1920x1080 display.
    ASSERT_TRUE(viewer_->waitFor([](const ViewerLog& log) {
        const auto reports = log.messages<M::TextFocus>();
        return !reports.empty() && reports.back().active && reports.back().field &&
               std::abs(reports.back().field->x - 200.0 / 1920) < 0.02;
    })) << "the session never saw the terminal focused";

    viewer_->send(M{M::PasteClip{Clip{"echo pasted", std::nullopt}}});
    EXPECT_EQ(terminal.readLine(), "sent echo pasted") << "Control+V would have sent \\x16";
}

}  // namespace
}  // namespace brivel::e2e
