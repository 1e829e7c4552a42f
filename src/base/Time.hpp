#pragma once

#include <cmath>
#include <cstdint>

namespace brivel {

// Seconds to whole microseconds for wire time stamps: NaN and negative times give 0, times
// beyond the 64-bit range saturate instead of overflowing.
inline std::uint64_t microsecondsFromSeconds(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return 0;
    const double micros = seconds * 1'000'000.0;
    if (micros >= 18446744073709551616.0) return UINT64_MAX;
    return std::uint64_t(micros);
}

}  // namespace brivel
