#pragma once

#include <memory>
#include <string>

#include "platform/InputBackend.hpp"

namespace brivel {

// Posts input through the XTEST extension, in X11 root pixels. Keys go through the Apple key
// table; text through the keys of the current layout, or through a few spare key codes that are
// remapped for a moment when the layout has no key for a character. Pixel scroll distances
// become wheel notches.
class XTestInputBackend final : public InputBackend {
public:
    static constexpr double kPixelsPerNotch = 40;
    static constexpr int kMostNotchesPerEvent = 20;
    static constexpr int kSpareKeyCodes = 4;

    // None, with a readable reason in `error`, without a server or XTEST.
    static std::shared_ptr<XTestInputBackend> create(std::string& error);
    ~XTestInputBackend() override;

    void movePointer(Point at, Drag drag, std::uint64_t flags) override;
    void button(int number, bool down, std::optional<Point> at, int clickCount, std::uint64_t flags) override;
    void scroll(std::int32_t dy, std::int32_t dx, int scrollPhase, int momentumPhase, std::uint64_t flags) override;
    void key(std::uint16_t code, bool down, std::uint64_t flags) override;
    void modifierKey(std::uint16_t code, bool down, std::uint64_t flags) override;
    void typeText(const std::u16string& text) override;
    double doubleClickInterval() const override { return 0.4; }

    struct Impl;

private:
    explicit XTestInputBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brivel
