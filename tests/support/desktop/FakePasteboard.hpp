#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Pasteboard.hpp"

namespace brivel::test {

// A clipboard in memory. Other programs' copies come from copy(); this program's writes are
// recorded. Every change, whoever makes it, raises the change count by one.
class FakePasteboard final : public Pasteboard {
public:
    static constexpr const char* kText = "text/plain";
    static constexpr const char* kPNG = "image/png";

    // One offered format; without data it is listed but cannot be read.
    struct Item {
        std::string type;
        std::optional<Bytes> data;
    };
    struct Write {
        enum class Kind { clear, text, png } kind;
        Bytes data;
        bool operator==(const Write&) const = default;
    };

    // Another program's copy replaces the contents.
    void copy(std::vector<Item> items);
    void copyText(const std::string& text) { copy({{kText, bytesOf(text)}}); }

    // What imageSize reports for images other than PNG, and what converting them gives.
    std::optional<ImageSize> otherImageSize;
    std::optional<Bytes> convertedPNG;
    // Runs inside imageAsPNG, as if it happened while the image was being converted.
    std::function<void()> duringConversion;
    int conversions = 0;

    std::vector<Write> writes;
    std::int64_t count = 100;
    std::vector<Item> items;
    int reads = 0;

    std::int64_t changeCount() override { return count; }
    Offer offer() override;
    std::optional<std::string> readText() override;
    std::optional<Bytes> readPNG() override { return read(kPNG); }
    std::optional<Bytes> read(const std::string& type) override;
    std::optional<ImageSize> imageSize(ByteView data, const std::string& type) override;
    std::optional<Bytes> imageAsPNG(ByteView data, const std::string& type, std::int64_t maxPixels) override;
    void clear() override;
    void writeText(const std::string& text) override;
    void writePNG(const Bytes& png) override;
};

}  // namespace brivel::test
