// The pointer as a viewer sees it through the real host: its image and position come as their
// own messages, follow the local mouse, and leave out the viewer's own moves.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "LiveHost.hpp"
#include "LiveViewer.hpp"
#include "platform/Services.hpp"
#include "support/desktop/XClient.hpp"
#include "session/CursorReporter.hpp"
#include "support/desktop/PngImage.hpp"

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;
using test::XClient;

// The captured display is the test server's main monitor.
constexpr double kWidth = 1920, kHeight = 1080;
// A window with a pointer of its own, well inside that display.
constexpr int kWindowX = 1000, kWindowY = 200, kWindowSize = 400;

// What is wrong with a cursor message as the viewer would draw it, if anything.
std::optional<std::string> imageProblem(const M::Cursor& message) {
    if (!message.image) return "a cursor message without an image";
    const CursorImage& image = *message.image;
    auto decoded = test::PngImage::decode(image.png);
    if (auto* failure = std::get_if<std::string>(&decoded)) return *failure;
    const auto& png = std::get<test::PngImage>(decoded);
    if (png.width != int(image.width) || png.height != int(image.height))
        return "a " + std::to_string(png.width) + "x" + std::to_string(png.height) + " PNG for a " +
               std::to_string(image.width) + "x" + std::to_string(image.height) + " pointer";
    if (!(image.hotX >= 0 && image.hotX < image.width && image.hotY >= 0 && image.hotY < image.height))
        return "the hot spot (" + std::to_string(image.hotX) + ", " + std::to_string(image.hotY) + ") lies outside";
    return std::nullopt;
}

// The red columns of a box pointer's image, from the left; -1 when it is no box pointer.
int shownColumns(const M::Cursor& message) {
    if (imageProblem(message) || message.image->width != XClient::kBoxCursorSize) return -1;
    const auto png = std::get<test::PngImage>(test::PngImage::decode(message.image->png));
    int shown = 0;
    while (shown < png.width && png.pixel(shown, 0) == 0xff0000ffu) ++shown;
    return shown;
}

bool reportsPoint(const M::CursorPosition& position, double x, double y) {
    return std::abs(position.x - x / kWidth) < 1e-9 && std::abs(position.y - y / kHeight) < 1e-9;
}

bool hasPosition(const ViewerLog& log, double x, double y) {
    for (const auto& position : log.messages<M::CursorPosition>())
        if (reportsPoint(position, x, y)) return true;
    return false;
}

class LiveCursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        ASSERT_TRUE(x_.connected());
        x_.setBoxCursor(x_.openWindow(kWindowX, kWindowY, kWindowSize, kWindowSize, 0x305070));
        x_.warpPointer(300, 300);
        host_ = std::make_unique<LiveHost>();
        const auto failure = host_->start();
        ASSERT_FALSE(failure) << *failure;
        key_ = host_->viewerPairingKey();
        ASSERT_TRUE(key_) << "the viewer cannot derive the pairing key from the host's key on the account";
    }

    void TearDown() override {
        if (host_) {
            EXPECT_TRUE(host_->stop()) << "the host controller or its account store is still held";
        }
        viewer_.reset();
        host_.reset();
    }

    LiveViewer& connectInControl() {
        viewer_ = std::make_unique<LiveViewer>(host_->viewer().deviceID, *key_,
                                               M::Start{SessionMode::control, std::nullopt, TransportKind::lan, false});
        tools::LinkOrError link = std::string("the host's LAN listener never became ready");
        if (host_->waitFor([](const HostState& s) { return s.lanReady && s.lanPort; }))
            link = tools::connectLan(viewer_->queue(), "127.0.0.1", *host_->state().lanPort);
        const auto failure = viewer_->connect(std::move(link));
        EXPECT_FALSE(failure) << *failure;
        return *viewer_;
    }

    // Where the X server has the pointer now.
    std::optional<std::pair<int, int>> pointer() {
        xcb_connection_t* c = x_.get();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
        if (!reply) return std::nullopt;
        const std::pair<int, int> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }

    XClient x_;
    std::unique_ptr<LiveHost> host_;
    std::optional<Bytes> key_;
    std::unique_ptr<LiveViewer> viewer_;
};

TEST_F(LiveCursorTest, ViewerSeesTheLocalPointerButNotItsOwnMoves) {
    LiveViewer& viewer = connectInControl();

    // At the start: the image, and where the pointer rests.
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) {
        return !log.messages<M::Cursor>().empty() && hasPosition(log, 300, 300);
    })) << "no cursor image or position at the start";
    const auto atStart = viewer.log().messages<M::Cursor>().front();
    const auto startProblem = imageProblem(atStart);
    EXPECT_FALSE(startProblem) << *startProblem;

    // The local mouse moves into the window with a pointer of its own: the new position and the
    // new image.
    x_.warpPointer(kWindowX + 100, kWindowY + 200);
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) {
        return log.messages<M::Cursor>().size() >= 2 && hasPosition(log, kWindowX + 100, kWindowY + 200);
    })) << "the local move or the new pointer image was not reported";
    const auto box = viewer.log().messages<M::Cursor>().back();
    const auto boxProblem = imageProblem(box);
    ASSERT_FALSE(boxProblem) << *boxProblem;
    EXPECT_EQ(box.image->width, XClient::kBoxCursorSize);
    EXPECT_EQ(box.image->hotX, XClient::kBoxHotX);
    EXPECT_EQ(box.image->hotY, XClient::kBoxHotY);
    const auto png = std::get<test::PngImage>(test::PngImage::decode(box.image->png));
    EXPECT_EQ(png.pixel(0, 0), 0xff0000ffu) << "the shown half is opaque red";
    EXPECT_EQ(png.pixel(XClient::kBoxCursorSize - 1, 0) & 0xff, 0u) << "the other half is not shown";

    // The viewer drags its own pointer across the display in steps of about ten points, each one
    // sent once the last has reached the X server. None of it comes back, also not once the drag
    // has stopped: an echo would be reported at the host's next 1/30 s look at the still pointer,
    // or once the echo window has passed, so the wait for one ends at twice that window.
    const std::size_t before = viewer.log().messages<M::CursorPosition>().size();
    constexpr int kMoves = 60;
    const int y = int(std::lround(0.85 * kHeight));
    for (int i = 0; i < kMoves; ++i) {
        const double x = 0.1 + i * 0.005;
        viewer.send(M{M::PointerMove{x, 0.85}});
        const std::pair<int, int> target{int(std::lround(x * kWidth)), y};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pointer() != target && std::chrono::steady_clock::now() < deadline) {
            // each query is a round trip to the X server: the wait is on the server's answer
        }
        ASSERT_EQ(pointer(), target) << "the viewer's move " << i << " did not reach the X server";
    }
    const auto echoWindow = std::chrono::milliseconds(std::lround(CursorReporter::kEchoSeconds * 1000));
    EXPECT_FALSE(viewer.waitFor(
        [before](const ViewerLog& log) { return log.messages<M::CursorPosition>().size() > before; }, 2 * echoWindow))
        << "echoed the viewer's own move";

    // The local mouse again: reported, and nothing before it echoed the viewer's own moves.
    x_.warpPointer(500, 500);
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) { return hasPosition(log, 500, 500); }))
        << "a local move after the viewer's own was not reported";
    const auto positions = viewer.log().messages<M::CursorPosition>();
    for (std::size_t i = before; i < positions.size(); ++i) {
        if (reportsPoint(positions[i], 500, 500)) break;
        ADD_FAILURE() << "echoed the viewer's own move: " << positions[i].x * kWidth << ", " << positions[i].y * kHeight;
    }
}

// As xsetroot does: each change is made by a program that exits at once, which leaves the X
// server guarding the pointer's image as the property of a client that is no more.
TEST_F(LiveCursorTest, ARootPointerChangedMidSessionReachesTheViewer) {
    LiveViewer& viewer = connectInControl();
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) { return !log.messages<M::Cursor>().empty(); }))
        << "no cursor image at the start";

    // The pointer rests over the root window while its pointer is changed twice.
    for (const int shown : {4, 12}) {
        XClient().setBoxCursor(x_.root(), shown);
        EXPECT_TRUE(viewer.waitFor([shown](const ViewerLog& log) {
            return shownColumns(log.messages<M::Cursor>().back()) == shown;
        })) << "the pointer with " << shown << " shown columns never reached the viewer";
    }

    const std::uint32_t none = XCB_NONE;
    xcb_change_window_attributes(x_.get(), x_.root(), XCB_CW_CURSOR, &none);
    x_.sync();
}

}  // namespace
}  // namespace brivel::e2e
