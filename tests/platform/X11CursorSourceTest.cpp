#include "platform/linux/x11/X11CursorSource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "Services.hpp"
#include "support/desktop/XClient.hpp"

namespace brivel {
namespace {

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

// Waits up to five seconds for the condition.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
    client.warpPointer(100, 100);
    ASSERT_TRUE(eventually([&] { return source->pointerLocation() == Point{100, 100}; }));
    const auto outside = source->currentImage();
    ASSERT_TRUE(outside) << "the root window shows a pointer too";

    const auto before = source->changeCount();
    client.warpPointer(700, 320);
    ASSERT_TRUE(eventually([&] { return source->changeCount() > before; })) << "no cursor-change event";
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
    ASSERT_TRUE(eventually([&] { return source->changeCount() > overWindow; }));
    EXPECT_EQ(source->currentImage(), outside);
}

}  // namespace
}  // namespace brivel
