#pragma once

#include <cstdint>
#include <optional>

namespace brivel {

// The X key code (evdev scan code + 8, as Xorg, Xvfb and Xwayland number keys) for an Apple
// virtual key code of a US layout. Command lands on Control so that copy and paste shortcuts
// work, Control on Super, Option on Alt. Fn and unknown codes have no key.
std::optional<std::uint8_t> xKeyCodeForAppleKey(std::uint16_t appleCode);

// The X key code of the modifier key that stands for one viewer modifier flag
// (Shift 0x20000, Control 0x40000, Option 0x80000, Command 0x100000).
std::optional<std::uint8_t> xKeyCodeForModifierFlag(std::uint64_t flag);

}  // namespace brivel
