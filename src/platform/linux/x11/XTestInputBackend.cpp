#include "platform/linux/x11/XTestInputBackend.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/Log.hpp"

#include "platform/linux/x11/AppleKeyMap.hpp"
#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

namespace {

constexpr std::uint64_t kModifierFlags[] = {0x20000, 0x40000, 0x80000, 0x100000};
constexpr std::uint32_t kNoSymbol = 0;
constexpr std::uint32_t kTab = 0xff09, kReturn = 0xff0d, kBackSpace = 0xff08;

// X button numbers: 1 left, 2 middle, 3 right; the wheel is 4 up, 5 down, 6 left, 7 right.
std::uint8_t xButton(int number) { return number == 1 ? 3 : number == 2 ? 2 : 1; }

// The keysym that types one Unicode character: Latin-1 keysyms equal the code point, the rest
// live at 0x1000000 + code point. Control characters other than tab and return type nothing.
std::uint32_t keysymFor(char32_t c) {
    if (c == U'\t') return kTab;
    if (c == U'\r') return kReturn;
    if (c == U'\b') return kBackSpace;
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return kNoSymbol;
    if (c < 0x100) return std::uint32_t(c);
    return 0x1000000 + std::uint32_t(c);
}

std::vector<char32_t> codePoints(const std::u16string& text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit < 0xD800 || unit > 0xDFFF) {
            out.push_back(unit);
        }
    }
    return out;
}

}  // namespace

// Everything below runs on the backend's thread, except the two atomics.
struct XTestInputBackend::Impl {
    std::unique_ptr<xcb::Connection> connection;
    std::atomic<bool> stopping{false};           // text still waiting is not typed
    std::atomic<size_t> pendingTextUnits{0};     // handed to typeText, not typed yet
    std::uint64_t heldModifierFlags = 0;  // flags of the modifier keys down through modifierKey
    double wheelY = 0, wheelX = 0;        // pixels not yet worth a notch
    // What this backend holds down in the server, so it can step around it or let go of it.
    std::set<std::uint8_t> modifiersDown, keysDown, buttonsDown;

    static void note(std::set<std::uint8_t>& held, std::uint8_t code, bool down) {
        if (down)
            held.insert(code);
        else
            held.erase(code);
    }

    // The core keyboard map, read once and kept in step with our own changes.
    std::uint8_t minKeyCode = 8, maxKeyCode = 255;
    int perKeyCode = 0;
    std::vector<std::uint32_t> keysyms;

    // A key code without a symbol in the layout, lent to a character the layout lacks.
    struct Spare {
        std::uint8_t code = 0;
        std::uint32_t keysym = kNoSymbol;  // the character it has now; none until first lent
        double pressedAt = 0;              // its last press, monotonic seconds
        // When a round trip sent after that press came back: by then the server had delivered
        // the press to every client. None while that is not known yet.
        std::optional<double> deliveredBy;
    };
    std::vector<Spare> spares;

    xcb_connection_t* c() const { return connection->get(); }

    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(c(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? connection->root() : XCB_NONE,
                            x, y, 0);
    }
    void flush() { xcb_flush(c()); }

    void moveTo(Point at) {
        const auto clampToShort = [](double v) { return std::int16_t(std::clamp(std::lround(v), -32768L, 32767L)); };
        fake(XCB_MOTION_NOTIFY, 0, clampToShort(at.x), clampToShort(at.y));
    }

    void readKeyboardMap() {
        const xcb_setup_t* setup = xcb_get_setup(c());
        minKeyCode = setup->min_keycode;
        maxKeyCode = setup->max_keycode;
        const std::uint8_t count = std::uint8_t(maxKeyCode - minKeyCode + 1);
        xcb::Reply<xcb_get_keyboard_mapping_reply_t> reply(
            xcb_get_keyboard_mapping_reply(c(), xcb_get_keyboard_mapping(c(), minKeyCode, count), nullptr));
        if (!reply) return;
        perKeyCode = reply->keysyms_per_keycode;
        const xcb_keysym_t* list = xcb_get_keyboard_mapping_keysyms(reply.get());
        keysyms.assign(list, list + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
        // Key codes with no symbol at all are free for characters the layout cannot type; the
        // highest ones are the least likely to exist on a real keyboard, so they are lent first.
        for (int code = maxKeyCode; code >= minKeyCode; --code) {
            const auto first = keysyms.begin() + (code - minKeyCode) * perKeyCode;
            if (std::all_of(first, first + perKeyCode, [](std::uint32_t s) { return s == kNoSymbol; }))
                spares.push_back(Spare{std::uint8_t(code), kNoSymbol, 0, std::nullopt});
        }
    }

    // The key code and whether Shift is needed for a keysym in the first group of the layout.
    std::optional<std::pair<std::uint8_t, bool>> findKey(std::uint32_t keysym) const {
        if (perKeyCode == 0) return std::nullopt;
        for (size_t i = 0; i < keysyms.size(); i += size_t(perKeyCode)) {
            const auto code = std::uint8_t(minKeyCode + i / size_t(perKeyCode));
            if (keysyms[i] == keysym) return std::pair{code, false};
            if (perKeyCode > 1 && keysyms[i + 1] == keysym) return std::pair{code, true};
        }
        return std::nullopt;
    }

    void setKeysym(std::uint8_t code, std::uint32_t keysym) {
        std::vector<xcb_keysym_t> row(size_t(perKeyCode), kNoSymbol);
        row[0] = keysym;
        if (perKeyCode > 1) row[1] = keysym;  // the same character with or without Shift
        xcb_change_keyboard_mapping(c(), 1, code, std::uint8_t(perKeyCode), row.data());
        std::copy(row.begin(), row.end(), keysyms.begin() + (code - minKeyCode) * perKeyCode);
    }

    // Waits until the server has handled everything sent so far.
    void roundTrip() {
        std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        const double now = monotonicSeconds();
        for (auto& spare : spares)
            if (spare.keysym != kNoSymbol && !spare.deliveredBy) spare.deliveredBy = now;
    }

    void pressed(std::uint8_t code) {
        for (auto& spare : spares)
            if (spare.code == code) {
                spare.pressedAt = monotonicSeconds();
                spare.deliveredBy.reset();
            }
    }

    // Lends a spare key code the keysym: one never lent if there is one, else the one pressed
    // longest ago, once clients have had time to read its last press with its old character.
    std::optional<std::uint8_t> lendKey(std::uint32_t keysym) {
        if (spares.empty()) return std::nullopt;
        auto spare = std::find_if(spares.begin(), spares.end(), [](const Spare& s) { return s.keysym == kNoSymbol; });
        if (spare == spares.end()) {
            spare = std::min_element(spares.begin(), spares.end(),
                                     [](const Spare& a, const Spare& b) { return a.pressedAt < b.pressedAt; });
            if (!spare->deliveredBy) roundTrip();
            const double rest = *spare->deliveredBy + kSpareKeyRestSeconds - monotonicSeconds();
            if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
        }
        setKeysym(spare->code, keysym);
        spare->keysym = keysym;
        return spare->code;
    }

    void tap(std::uint8_t code, bool withShift) {
        const std::uint8_t shift = *xKeyCodeForModifierFlag(0x20000);
        if (withShift) fake(XCB_KEY_PRESS, shift);
        fake(XCB_KEY_PRESS, code);
        fake(XCB_KEY_RELEASE, code);
        if (withShift) fake(XCB_KEY_RELEASE, shift);
    }

    void type(char32_t character) {
        const std::uint32_t keysym = keysymFor(character);
        if (keysym == kNoSymbol) return;
        // A character lent a key code earlier is found there and typed without a new loan.
        auto key = findKey(keysym);
        if (!key)
            if (auto code = lendKey(keysym)) key = std::pair{*code, false};
        if (!key) return;
        tap(key->first, key->second);
        pressed(key->first);
    }

    void typeText(const std::u16string& text) {
        // Text carries no modifiers: a held Command (Control here) must not turn "w" into Control+W.
        for (std::uint8_t code : modifiersDown) fake(XCB_KEY_RELEASE, code);
        for (char32_t character : codePoints(text)) {
            if (stopping) break;
            type(character);
        }
        for (std::uint8_t code : modifiersDown) fake(XCB_KEY_PRESS, code);
    }

    // Emits whole notches of the distance collected so far and keeps the rest.
    void wheel(double& collected, std::int32_t pixels, std::uint8_t positiveButton, std::uint8_t negativeButton) {
        collected += pixels;
        const double whole = std::trunc(collected / kPixelsPerNotch);
        collected -= whole * kPixelsPerNotch;
        int notches = int(std::min(std::abs(whole), double(kMostNotchesPerEvent)));
        const std::uint8_t button = whole > 0 ? positiveButton : negativeButton;
        for (; notches > 0; --notches) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    }

    // The server keeps synthetic presses after their client is gone: nothing may stay down.
    void releaseEverything() {
        for (std::uint8_t button : buttonsDown) fake(XCB_BUTTON_RELEASE, button);
        for (std::uint8_t code : keysDown) fake(XCB_KEY_RELEASE, code);
        for (std::uint8_t code : modifiersDown) fake(XCB_KEY_RELEASE, code);
        buttonsDown.clear();
        keysDown.clear();
        modifiersDown.clear();
    }

    // The backend is going: nothing stays down, the lent codes are given back, and the server
    // has it all when this returns.
    void finish() {
        releaseEverything();
        for (auto& spare : spares)
            if (spare.keysym != kNoSymbol) setKeysym(spare.code, kNoSymbol);
        roundTrip();
    }
};

std::shared_ptr<XTestInputBackend> XTestInputBackend::create(std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->connection = xcb::Connection::open(error);
    if (!impl->connection) return nullptr;
    xcb_connection_t* c = impl->c();
    xcb::Reply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
    if (!version) {
        error = "The X server does not accept synthetic input (XTEST)";
        return nullptr;
    }
    impl->readKeyboardMap();
    return std::shared_ptr<XTestInputBackend>(new XTestInputBackend(std::move(impl)));
}

XTestInputBackend::XTestInputBackend(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), thread_(makeThreadQueue("brivel.input")) {}

XTestInputBackend::~XTestInputBackend() {
    impl_->stopping = true;
    std::promise<void> finished;
    thread_->async([impl = impl_, &finished] {
        impl->finish();
        finished.set_value();
    });
    finished.get_future().wait();
}

void XTestInputBackend::post(std::function<void(Impl&)> work) {
    thread_->async([impl = impl_, work = std::move(work)] {
        work(*impl);
        impl->flush();
    });
}

void XTestInputBackend::movePointer(Point at, Drag, std::uint64_t) {
    // A drag is a motion with a button held: the server already knows which.
    post([at](Impl& impl) { impl.moveTo(at); });
}

void XTestInputBackend::button(int number, bool down, std::optional<Point> at, int, std::uint64_t) {
    // X clients count clicks themselves, from the time and place of the presses.
    post([number, down, at](Impl& impl) {
        if (at) impl.moveTo(*at);
        const std::uint8_t x = xButton(number);
        impl.fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x);
        Impl::note(impl.buttonsDown, x, down);
    });
}

void XTestInputBackend::scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int, std::uint64_t) {
    post([dy, dx, scrollPhase](Impl& impl) {
        if (scrollPhase == 1) impl.wheelY = impl.wheelX = 0;  // a new gesture starts from zero
        impl.wheel(impl.wheelY, dy, 4, 5);
        impl.wheel(impl.wheelX, dx, 6, 7);
    });
}

void XTestInputBackend::key(std::uint16_t code, bool down, std::uint64_t flags) {
    auto xCode = xKeyCodeForAppleKey(code);
    if (!xCode) return;
    post([x = *xCode, down, flags](Impl& impl) {
        // Modifiers the viewer names but does not hold are pressed just around this key.
        std::vector<std::uint8_t> extra;
        for (std::uint64_t flag : kModifierFlags)
            if ((flags & flag) && !(impl.heldModifierFlags & flag)) extra.push_back(*xKeyCodeForModifierFlag(flag));
        for (std::uint8_t modifier : extra) impl.fake(XCB_KEY_PRESS, modifier);
        impl.fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, x);
        Impl::note(impl.keysDown, x, down);
        for (auto it = extra.rbegin(); it != extra.rend(); ++it) impl.fake(XCB_KEY_RELEASE, *it);
    });
}

void XTestInputBackend::modifierKey(std::uint16_t code, bool down, std::uint64_t flags) {
    post([xCode = xKeyCodeForAppleKey(code), down, flags](Impl& impl) {
        impl.heldModifierFlags = flags;
        if (!xCode) return;
        impl.fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *xCode);
        Impl::note(impl.modifiersDown, *xCode, down);
    });
}

void XTestInputBackend::typeText(const std::u16string& text) {
    const size_t waiting = impl_->pendingTextUnits.fetch_add(text.size()) + text.size();
    if (waiting > kMostPendingTextUnits) {
        impl_->pendingTextUnits -= text.size();
        if (!droppingText_.exchange(true)) log::info("Typed text dropped: it arrives faster than it can be typed");
        return;
    }
    if (waiting <= kMostPendingTextUnits / 2) droppingText_ = false;  // the next drop is news again
    post([text](Impl& impl) {
        impl.typeText(text);
        impl.pendingTextUnits -= text.size();
    });
}

}  // namespace brivel
