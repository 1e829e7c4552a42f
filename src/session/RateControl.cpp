/*
 * Picks per-transport limits and applies them. tuning gives the numbers, capturePixelSize fits a
 * display to the width cap, and nextBitrate steps the rate once per statistics period from that
 * period's drops and backlog.
 */
#include "session/RateControl.hpp"

#include <algorithm>

namespace brivel {

TransportTuning tuning(TransportKind kind) {
    switch (kind) {
        case TransportKind::usb: return {6'000'000, 60'000'000, 1'500'000, 2560};
        case TransportKind::lan: return {3'000'000, 30'000'000, 750'000, 2560};
        case TransportKind::relay: return {1'500'000, 8'000'000, 375'000, 1920};
    }
    // Reached only for a kind outside the enum, which gets the relay numbers.
    return {1'500'000, 8'000'000, 375'000, 1920};
}

PixelSize capturePixelSize(int displayWidth, int displayHeight, TransportKind kind) {
    if (displayWidth <= 0 || displayHeight <= 0) return {};
    const int cap = tuning(kind).widthCap;
    auto even = [](int value) { return value & ~1; };
    // Example: on relay (cap 1920), a 3840 by 2160 display gives 1920 by 1080, and a 1281 by 721
    // display on lan gives 1280 by 720.
    if (cap >= displayWidth) return {even(displayWidth), even(displayHeight)};
    const auto height = static_cast<int>(double(cap) * double(displayHeight) / double(displayWidth));
    return {cap, even(height)};
}

std::optional<int> nextBitrate(int current, std::int64_t droppedFrames, std::int64_t queuedBytes, TransportKind kind) {
    const TransportTuning t = tuning(kind);
    // Whole-number arithmetic: 8,000,000 x 1.1 in doubles lands a hair off and would truncate
    // one bit short of the intended step.
    if (droppedFrames >= 1) return int(std::max<std::int64_t>(std::int64_t(current) * 3 / 4, rate::kMinimumAfterDrop));
    if (queuedBytes >= t.raiseBacklog || current >= t.maxBitrate) return std::nullopt;
    // Example on lan: 28,000,000 gives 30,800,000, which is capped at 30,000,000.
    return int(std::min<std::int64_t>(t.maxBitrate, std::int64_t(current) * 11 / 10));
}

}  // namespace brivel
