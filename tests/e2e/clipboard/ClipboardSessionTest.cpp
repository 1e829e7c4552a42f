// The clipboard of a live session through the real host, whose main queue is Qt's GUI thread
// as in brivel-host, against another program on the test X server (xclip).
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <memory>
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
#include "support/desktop/TestImages.hpp"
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

class ClipboardSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        host_ = std::make_unique<LiveHost>(QtMainQueue::create(), [] { return QtPasteboard::create(); });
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

    // A truncated picture alone: the clipboard ends up empty.
    Bytes truncated = test::makePNG(300, 300, 0x12345678);
    truncated.resize(truncated.size() / 2);
    viewer_->send(M{M::PasteClip{Clip{std::nullopt, truncated}}});
    settle(2);
    EXPECT_TRUE(eventually([&] { return !XClip::read("UTF8_STRING") && !XClip::read("image/png"); }));

    // The huge one alone, again and again: nothing written, nothing decoded.
    for (int i = 0; i < 20; ++i) viewer_->send(M{M::Clipboard{Clip{std::nullopt, huge}}});
    EXPECT_TRUE(answers(3)) << "the session goes on";
    host_->onMain([] {});
    EXPECT_FALSE(XClip::read("image/png"));
    EXPECT_LT(residentBytes() - before, 20l << 20);
    EXPECT_FALSE(viewer_->log().closed);
}

}  // namespace
}  // namespace brivel::e2e
