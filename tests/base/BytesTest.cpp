/*
 * Checks the byte-text helpers and time conversion: hex encoding with strict decoding, Base64
 * round trips and rejection of malformed text, and how seconds become saturating microsecond
 * counts.
 */
#include <gtest/gtest.h>

#include "base/Bytes.hpp"
#include "base/Time.hpp"

using namespace brivel;

TEST(Hex, LowerCaseWithLeadingZeros) {
    EXPECT_EQ(toHex(Bytes{0x0a, 0xff, 0x00, 0x10}), "0aff0010");
    EXPECT_EQ(fromHex("0aFF0010"), (Bytes{0x0a, 0xff, 0x00, 0x10}));
    EXPECT_FALSE(fromHex("abc").has_value());
    EXPECT_FALSE(fromHex("zz").has_value());
}

TEST(Base64, RoundTripsEveryTailLength) {
    // Lengths 0 to 69 cover every remainder modulo 3, so each padding case (none, one or two '=')
    // is encoded and decoded many times.
    for (size_t length = 0; length < 70; ++length) {
        Bytes data(length);
        for (size_t i = 0; i < length; ++i) data[i] = std::uint8_t(i * 37 + 11);
        auto text = base64Encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64Decode(text), data) << text;
    }
}

TEST(Base64, KnownTexts) {
    EXPECT_EQ(base64Encode(bytesOf("")), "");
    EXPECT_EQ(base64Encode(bytesOf("f")), "Zg==");
    EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(base64Encode(bytesOf("foo")), "Zm9v");
    // The bytes 0xfb, 0xff reach the last two alphabet characters, '+' and '/', which are the ones
    // the URL-safe alphabet replaces.
    EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RejectsMalformedText) {
    const char* bad[] = {
        "Zg",      // missing padding
        "Zg=",     // short padding
        "Z===",    // too much padding
        "Zg==Zg==",  // padding in the middle
        "Zm 9v",   // whitespace
        "Zm9v\n",  // newline
        "Zm9-",    // URL-safe alphabet
        "Zh==",    // non-zero bits after the last byte
        "=Zg=",
    };
    for (const char* text : bad) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

TEST(Time, MicrosecondsSaturateAndClamp) {
    struct Case {
        double seconds;
        std::uint64_t micros;
    } cases[] = {
        {0, 0}, {1.5, 1'500'000}, {-3, 0}, {std::nan(""), 0}, {1e300, UINT64_MAX},
        {std::numeric_limits<double>::infinity(), UINT64_MAX}, {-std::numeric_limits<double>::infinity(), 0},
    };
    // Negative and NaN inputs become 0, and values past the 64-bit range, 1e300 and infinity
    // included, saturate at UINT64_MAX instead of overflowing.
    for (const auto& c : cases) EXPECT_EQ(microsecondsFromSeconds(c.seconds), c.micros) << c.seconds;
}
