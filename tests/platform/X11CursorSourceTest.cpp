#include "platform/linux/x11/X11CursorSource.hpp"

#include <gtest/gtest.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Services.hpp"
#include "support/desktop/XClient.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;

TEST(X11CursorSourcePixels, PremultipliedArgbBecomesStraightRgba) {
    struct Case {
        std::uint32_t argb;
        std::vector<std::uint8_t> rgba;
    };
    const Case cases[] = {
        {0x00000000, {0, 0, 0, 0}},
        {0xff102030, {0x10, 0x20, 0x30, 0xff}},
        {0x80402010, {128, 64, 32, 128}},   // half transparent: channels doubled, rounded
        {0x01010000, {255, 0, 0, 1}},
        {0x00ffffff, {0, 0, 0, 0}},         // invisible: its colour means nothing
        {0x10ff0000, {255, 0, 0, 0x10}},    // a channel above its alpha saturates
    };
    for (const auto& c : cases)
        EXPECT_EQ(X11CursorSource::unpremultiply(&c.argb, 1), c.rgba) << std::hex << c.argb;
}

class X11CursorSourceTest : public ::testing::Test {
protected:
    static constexpr int kSize = test::XClient::kBoxCursorSize;

    void SetUp() override {
        BRIVEL_REQUIRE_X();
        ASSERT_TRUE(client.connected());
        std::string error;
        source = X11CursorSource::create(error);
        ASSERT_TRUE(source) << error;
    }

    test::XClient client;
    std::shared_ptr<X11CursorSource> source;
};

TEST_F(X11CursorSourceTest, ReportsThePositionAndTheImageOfTheWindowUnderThePointer) {
    client.setBoxCursor(client.openWindow(600, 200, 300, 300, 0x204060));
    client.warpPointer(100, 100);  // done once it returns: the server answered after the warp
    ASSERT_EQ(source->pointerLocation(), (Point{100, 100}));
    const auto outside = source->currentImage();
    ASSERT_TRUE(outside) << "the root window shows a pointer too";

    const auto before = source->changeCount();
    client.warpPointer(700, 320);
    ASSERT_TRUE(source->waitForChange(before, 5s)) << "no cursor-change event";
    EXPECT_EQ(source->pointerLocation(), (Point{700, 320}));
    const auto inside = source->currentImage();
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->width, kSize);
    EXPECT_EQ(inside->height, kSize);
    EXPECT_EQ(inside->hotX, test::XClient::kBoxHotX);
    EXPECT_EQ(inside->hotY, test::XClient::kBoxHotY);
    ASSERT_EQ(inside->rgba.size(), size_t(kSize * kSize * 4));
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const std::uint8_t* p = &inside->rgba[size_t(y * kSize + x) * 4];
            const std::vector<std::uint8_t> expected =
                x < kSize / 2 ? std::vector<std::uint8_t>{255, 0, 0, 255} : std::vector<std::uint8_t>{0, 0, 0, 0};
            ASSERT_EQ(std::vector<std::uint8_t>(p, p + 4), expected) << "pixel " << x << ", " << y;
        }

    // Back over the root window: another change, and the root's image again.
    const auto overWindow = source->changeCount();
    client.warpPointer(100, 100);
    ASSERT_TRUE(source->waitForChange(overWindow, 5s));
    EXPECT_EQ(source->currentImage(), outside);
}

// Whether the X server refuses this client the shown pointer's image, as it does everyone while
// the slot of the client that made it stands empty.
bool imageRefused(xcb_connection_t* c) {
    xcb_generic_error_t* error = nullptr;
    std::free(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error));
    const bool refused = error && error->error_code == XCB_ACCESS;
    std::free(error);
    return refused;
}

// As xsetroot does at login: a program sets the root window's pointer and exits. Two programs
// that started before it have exited too, so the slots below its own are free as well.
TEST_F(X11CursorSourceTest, ReadsARootPointerWhoseMakerHasExited) {
    xcb_connection_t* c = client.get();
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    client.warpPointer(100, 100);
    {
        auto earlier = std::make_unique<test::XClient>(), other = std::make_unique<test::XClient>();
        test::XClient maker;
        earlier.reset();
        other.reset();
        maker.setBoxCursor(maker.root(), 4);
    }
    // The server drops the maker when it reads the end of its connection; each look here is a
    // round trip to it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!imageRefused(c) && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(imageRefused(c)) << "the server still reads the exited program's pointer to anyone";

    const auto image = source->currentImage();
    ASSERT_TRUE(image) << "the pointer of an exited program was not read";
    ASSERT_EQ(image->width, kSize);
    for (int x = 0; x < kSize; ++x)
        EXPECT_EQ(image->rgba[size_t(x) * 4 + 3], x < 4 ? 255 : 0) << "column " << x;
    EXPECT_TRUE(imageRefused(c)) << "the slots filled for the read were let go again";

    const std::uint32_t none = XCB_NONE;
    xcb_change_window_attributes(c, client.root(), XCB_CW_CURSOR, &none);
    client.sync();
}

}  // namespace
}  // namespace brivel
