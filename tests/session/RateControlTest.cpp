// The per-transport numbers of the video path: capture sizes and the once-a-second bit rate.
#include <gtest/gtest.h>

#include "session/RateControl.hpp"

namespace brivel {
namespace {

struct SizeCase {
    int width, height;
    TransportKind kind;
    PixelSize expected;
};

TEST(RateControlTest, CaptureSizeIsCappedPerTransportAndEven) {
    const SizeCase cases[] = {
        {3840, 2160, TransportKind::usb, {2560, 1440}},
        {3840, 2160, TransportKind::lan, {2560, 1440}},
        {3840, 2160, TransportKind::relay, {1920, 1080}},
        {1367, 769, TransportKind::lan, {1366, 768}},
        {1367, 769, TransportKind::relay, {1366, 768}},
        {2560, 1600, TransportKind::usb, {2560, 1600}},  // exactly the cap: kept
        {2561, 1601, TransportKind::lan, {2560, 1600}},  // 2560 x 1601 / 2561 = 1600.37 -> 1600
        {5120, 2881, TransportKind::relay, {1920, 1080}},  // 1080.375 -> 1080
        {3000, 2001, TransportKind::relay, {1920, 1280}},  // 1280.64 -> 1280
        {1921, 1203, TransportKind::relay, {1920, 1202}},  // 1202.37 -> 1202, even
        {0, 0, TransportKind::lan, {}},  // a display that is gone has no size
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capturePixelSize(c.width, c.height, c.kind), c.expected)
            << c.width << "x" << c.height << " over " << rawValue(c.kind);
    }
}

TEST(RateControlTest, RelayRecoversFromADropInTenthsUpToItsMaximum) {
    int rate = tuning(TransportKind::relay).maxBitrate;
    ASSERT_EQ(rate, 8'000'000);
    rate = nextBitrate(rate, 1, 0, TransportKind::relay).value();
    EXPECT_EQ(rate, 6'000'000);
    const int expected[] = {6'600'000, 7'260'000, 7'986'000, 8'000'000};
    for (int want : expected) {
        rate = nextBitrate(rate, 0, 0, TransportKind::relay).value();
        EXPECT_EQ(rate, want);
    }
    EXPECT_FALSE(nextBitrate(rate, 0, 0, TransportKind::relay)) << "at the maximum the rate stays";
}

TEST(RateControlTest, DropsBacklogAndFloor) {
    // A drop lowers even with an empty channel; the floor holds at 2 Mbit/s.
    EXPECT_EQ(nextBitrate(2'000'000, 1, 0, TransportKind::relay), 2'000'000);
    EXPECT_EQ(nextBitrate(2'400'000, 3, 0, TransportKind::lan), 2'000'000);
    EXPECT_EQ(nextBitrate(30'000'000, 1, 0, TransportKind::lan), 22'500'000);
    // A full maximum with no drops stays put.
    EXPECT_FALSE(nextBitrate(30'000'000, 0, 0, TransportKind::lan));
    // The raise waits while the backlog reaches the raise threshold; one byte under lets it rise.
    EXPECT_FALSE(nextBitrate(10'000'000, 0, 750'000, TransportKind::lan));
    EXPECT_EQ(nextBitrate(10'000'000, 0, 749'999, TransportKind::lan), 11'000'000);
    EXPECT_FALSE(nextBitrate(10'000'000, 0, 1'500'000, TransportKind::usb));
    EXPECT_FALSE(nextBitrate(4'000'000, 0, 375'000, TransportKind::relay));
    EXPECT_EQ(nextBitrate(4'000'000, 0, 374'999, TransportKind::relay), 4'400'000);
}

}  // namespace
}  // namespace brivel
