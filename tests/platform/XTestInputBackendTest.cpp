#include "platform/linux/x11/XTestInputBackend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Services.hpp"
#include "support/desktop/XClient.hpp"
#include "XTextReader.hpp"
#include "base/Log.hpp"
#include "platform/linux/x11/AppleKeyMap.hpp"

namespace brivel {
namespace {

struct Received {
    std::uint8_t type = 0;
    std::uint8_t detail = 0;  // key code or button
    int x = 0, y = 0;         // root position
    std::uint16_t state = 0;
};

constexpr std::uint8_t kShiftKey = 50;  // X key code of the left Shift key

// A window covering the main monitor with the input focus records what the backend posts.
class XTestInputBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        ASSERT_TRUE(client.connected());
        client.openWindow(0, 0, 1920, 1080, 0x202020);
        std::string error;
        backend = XTestInputBackend::create(error);
        ASSERT_TRUE(backend) << error;
    }

    // The input events that arrive within a few seconds, until `count` of them did; motion
    // counts only when asked for (a press moves the pointer first, when it is elsewhere).
    std::vector<Received> receive(size_t count, bool withMotion = false) {
        std::vector<Received> events;
        while (events.size() < count) {
            auto event = client.nextEvent(3.0);
            if (!event) break;
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
                events.push_back({type, key->detail, key->root_x, key->root_y, key->state});
            } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                auto* button = reinterpret_cast<xcb_button_press_event_t*>(event.get());
                events.push_back({type, button->detail, button->root_x, button->root_y, button->state});
            } else if (type == XCB_MOTION_NOTIFY && withMotion) {
                auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event.get());
                events.push_back({type, 0, motion->root_x, motion->root_y, motion->state});
            }
        }
        return events;
    }

    // The text that a run of key presses types, read through the keyboard map as it is now.
    std::u32string typed(const std::vector<Received>& events) {
        std::u32string text;
        for (const auto& e : events) {
            if (e.type != XCB_KEY_PRESS || e.detail == kShiftKey) continue;
            const std::uint32_t keysym = client.keysym(e.detail, e.state & XCB_MOD_MASK_SHIFT);
            text += keysym >= 0x1000000 ? char32_t(keysym - 0x1000000) : char32_t(keysym);
        }
        return text;
    }

    test::XClient client;
    std::shared_ptr<XTestInputBackend> backend;
};

TEST_F(XTestInputBackendTest, MovesThePointerInRootPixels) {
    backend->movePointer({100, 200}, InputBackend::Drag::none, 0);
    backend->movePointer({1500.4, 1000.6}, InputBackend::Drag::none, 0);
    auto events = receive(2, true);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, XCB_MOTION_NOTIFY);
    EXPECT_EQ(events[0].x, 100);
    EXPECT_EQ(events[0].y, 200);
    EXPECT_EQ(events[1].x, 1500);
    EXPECT_EQ(events[1].y, 1001);
}

TEST_F(XTestInputBackendTest, PressesButtonsWhereAsked) {
    backend->button(0, true, Point{300, 400}, 1, 0);
    backend->button(0, false, Point{300, 400}, 1, 0);
    backend->button(1, true, Point{310, 400}, 1, 0);
    backend->button(1, false, std::nullopt, 0, 0);
    backend->button(2, true, std::nullopt, 1, 0);
    backend->button(2, false, std::nullopt, 0, 0);
    auto buttons = receive(6);
    ASSERT_EQ(buttons.size(), 6u);
    const std::uint8_t expected[] = {1, 1, 3, 3, 2, 2};  // left, right, middle in X numbering
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(buttons[i].type, i % 2 ? XCB_BUTTON_RELEASE : XCB_BUTTON_PRESS) << i;
        EXPECT_EQ(buttons[i].detail, expected[i]) << i;
    }
    EXPECT_EQ(buttons[0].x, 300);
    EXPECT_EQ(buttons[5].x, 310);  // releases without a position stay where the pointer is
}

TEST_F(XTestInputBackendTest, ScrollDistancesBecomeWheelNotches) {
    // Wheel clicks go where the pointer is, which another test may have left off this window.
    backend->movePointer({960, 540}, InputBackend::Drag::none, 0);
    // 85 pixels up: two notches of 40, 5 kept; 35 more make a third. 45 pixels right: one notch.
    backend->scroll(85, 0, 1, 0, 0);
    backend->scroll(35, -45, 2, 0, 0);
    backend->scroll(2147483647, 0, 2, 0, 0);  // bounded, not billions of clicks
    std::vector<std::uint8_t> presses;
    for (const auto& e : receive(2 * (4 + XTestInputBackend::kMostNotchesPerEvent)))
        if (e.type == XCB_BUTTON_PRESS) presses.push_back(e.detail);
    std::vector<std::uint8_t> expected = {4, 4, 4, 7};
    expected.insert(expected.end(), XTestInputBackend::kMostNotchesPerEvent, 4);
    EXPECT_EQ(presses, expected);
}

TEST_F(XTestInputBackendTest, KeysFollowTheAppleTableAndItsModifiers) {
    backend->modifierKey(55, true, 0x100000);  // Command: the Control key
    backend->key(0, true, 0x100000);           // A
    backend->key(0, false, 0x100000);
    backend->modifierKey(55, false, 0);
    backend->key(0, true, 0x20000);  // Shift named by the viewer but not held
    auto events = receive(7);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].type, XCB_KEY_PRESS);
    EXPECT_EQ(events[0].detail, 37);  // Control_L
    EXPECT_EQ(events[1].detail, 38);  // a
    EXPECT_TRUE(events[1].state & XCB_MOD_MASK_CONTROL);
    EXPECT_EQ(client.keysym(events[1].detail, false), std::uint32_t('a'));
    EXPECT_EQ(events[2].type, XCB_KEY_RELEASE);
    EXPECT_EQ(events[3].type, XCB_KEY_RELEASE);
    EXPECT_EQ(events[3].detail, 37);
    EXPECT_EQ(events[4].detail, kShiftKey);
    EXPECT_EQ(events[5].detail, 38);
    EXPECT_TRUE(events[5].state & XCB_MOD_MASK_SHIFT);
    EXPECT_EQ(events[6].type, XCB_KEY_RELEASE);
    EXPECT_EQ(events[6].detail, kShiftKey);
    backend->key(0, false, 0);
}

TEST_F(XTestInputBackendTest, ModifierKeysMapToControlSuperAndAlt) {
    struct Case {
        std::uint16_t apple;
        std::uint8_t x;
    } cases[] = {{55, 37}, {54, 105}, {59, 133}, {62, 134}, {58, 64}, {61, 108}, {56, 50}, {60, 62}};
    for (const auto& c : cases) EXPECT_EQ(xKeyCodeForAppleKey(c.apple), c.x) << c.apple;
    EXPECT_FALSE(xKeyCodeForAppleKey(63)) << "Fn is only a flag";
    EXPECT_FALSE(xKeyCodeForAppleKey(0x7F));
}

TEST_F(XTestInputBackendTest, TextIsTypedWithoutTheModifiersHeldAroundIt) {
    backend->modifierKey(55, true, 0x100000);  // Command held: the Control key
    backend->typeText(u"w");
    backend->modifierKey(55, false, 0);
    auto events = receive(6);
    ASSERT_EQ(events.size(), 6u);
    std::vector<const Received*> w;
    for (const auto& e : events)
        if (client.keysym(e.detail, false) == std::uint32_t('w')) w.push_back(&e);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0]->type, XCB_KEY_PRESS);
    EXPECT_FALSE(w[0]->state & XCB_MOD_MASK_CONTROL) << "typed as Control+W";
    EXPECT_EQ(events.back().type, XCB_KEY_RELEASE);
    EXPECT_EQ(events.back().detail, 37) << "Control is held again after the text, until let go";
}

// The server keeps synthetic presses after their client has gone: a backend that goes while a
// viewer holds a button, a key and a modifier lets go of all three.
TEST_F(XTestInputBackendTest, LetsGoOfWhatItHoldsWhenItGoes) {
    backend->button(0, true, Point{300, 400}, 1, 0);
    backend->key(0, true, 0);                  // A
    backend->modifierKey(56, true, 0x20000);  // Shift
    backend.reset();
    client.sync();
    xcb_connection_t* c = client.get();
    std::unique_ptr<xcb_query_keymap_reply_t, void (*)(void*)> keymap(
        xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr), std::free);
    ASSERT_TRUE(keymap);
    for (int code = 8; code < 256; ++code)
        EXPECT_FALSE(keymap->keys[code / 8] & (1 << (code % 8))) << "key code " << code << " stays down";
    std::unique_ptr<xcb_query_pointer_reply_t, void (*)(void*)> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root), nullptr),
        std::free);
    ASSERT_TRUE(pointer);
    EXPECT_FALSE(pointer->mask & XCB_BUTTON_MASK_1) << "the button stays down";
}

TEST_F(XTestInputBackendTest, TypesTextIncludingCharactersTheLayoutLacks) {
    // Cyrillic and an emoji have no key on a US layout: they borrow spare key codes.
    const std::u16string text = u"Hi, x!\u0436\U0001F600";
    backend->typeText(text);
    auto events = receive(20);  // Shift around H and !, a press and a release for each character
    EXPECT_EQ(typed(events), U"Hi, x!\u0436\U0001F600");

    std::vector<std::uint8_t> borrowed;
    for (const auto& e : events)
        if (e.type == XCB_KEY_PRESS && client.keysym(e.detail, false) >= 0x1000000) borrowed.push_back(e.detail);
    ASSERT_EQ(borrowed.size(), 2u);
    backend.reset();
    client.sync();
    for (std::uint8_t code : borrowed) EXPECT_EQ(client.keysym(code, false), 0u) << "the spare code is given back";
}

// 200 characters of Greek, Cyrillic, CJK and emoji, far more distinct ones than the layout has
// free key codes, typed in the chunks a session hands over and read by an application-like
// client while they are typed: every character arrives as itself.
TEST_F(XTestInputBackendTest, TypesLongTextOfManyMissingCharactersLiterally) {
    test::XTextReader reader;
    ASSERT_TRUE(reader.connected());

    std::u32string text = U"\u03B1\u03B2\u03B3\u03B4\u03B5\u03B6\u03B7\u03B8\u03B9\u03BA";  // αβγδεζηθικ
    const std::pair<char32_t, char32_t> ranges[] = {
        {0x0391, 0x03A1}, {0x03B1, 0x03C9},  // Greek
        {0x0410, 0x044F},                    // Cyrillic
        {0x4E00, 0x4FFF},                    // CJK
        {0x1F600, 0x1F64F},                  // emoji
    };
    std::uint32_t seed = 11;
    while (text.size() < 200) {
        seed = seed * 1103515245 + 12345;
        const auto& [first, last] = ranges[(seed >> 8) % std::size(ranges)];
        text += char32_t(first + (seed >> 16) % (last - first + 1));
        if (text.size() % 9 == 0) text += text[text.size() / 2];  // some come again
    }
    text.resize(200);

    // Chunks of at most 16 UTF-16 units, as the injector cuts them.
    std::u16string chunk;
    for (char32_t c : text) {
        const size_t units = c > 0xFFFF ? 2 : 1;
        if (chunk.size() + units > 16) {
            backend->typeText(chunk);
            chunk.clear();
        }
        if (units == 2) {
            chunk += char16_t(0xD800 + ((c - 0x10000) >> 10));
            chunk += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            chunk += char16_t(c);
        }
    }
    backend->typeText(chunk);

    const std::u32string read = reader.waitFor(text.size(), std::chrono::seconds(60));
    EXPECT_EQ(read.substr(0, 10), text.substr(0, 10));
    EXPECT_TRUE(read == text) << "typed " << text.size() << " characters, read " << read.size()
                              << "; first difference at " << [&] {
                                     size_t i = 0;
                                     while (i < read.size() && i < text.size() && read[i] == text[i]) ++i;
                                     return i;
                                 }();
}

// Text handed over much faster than it can be typed: what exceeds the backlog is dropped with one
// log line, and a backend that goes types nothing of what still waits.
TEST_F(XTestInputBackendTest, TextBeyondTheBacklogIsDropped) {
    std::vector<std::string> lines;
    log::setSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
    std::u16string chunk;
    size_t handed = 0;
    for (char16_t c = 0x5000; handed < 4 * XTestInputBackend::kMostPendingTextUnits; ++c) {
        chunk.push_back(c);
        if (chunk.size() == 16) {
            backend->typeText(chunk);
            handed += chunk.size();
            chunk.clear();
        }
    }
    backend.reset();
    log::setSink({});
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Typed text dropped: it arrives faster than it can be typed"), 1);
}

}  // namespace
}  // namespace brivel
