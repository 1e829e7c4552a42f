/*
 * Holds clipboard items in memory and answers reads from them. copy() stands for another program's
 * copy; clear(), writeText() and writePNG() also log a Write. Each of these raises count, which
 * changeCount() returns. Image conversion answers from fields the test scripts.
 */
#include "support/desktop/FakePasteboard.hpp"

namespace brivel::test {

void FakePasteboard::copy(std::vector<Item> newItems) {
    items = std::move(newItems);
    ++count;
}

Pasteboard::Offer FakePasteboard::offer() {
    Offer offer;
    for (const auto& item : items) {
        offer.types.push_back(item.type);
        if (item.type == kText) offer.text = true;
        if (item.type == kPNG) offer.png = true;
        // rfind at 0 is a prefix test, and only the first non-PNG image type is kept. For example,
        // image/tiff then image/gif gives image/tiff.
        if (item.type.rfind("image/", 0) == 0 && item.type != kPNG && !offer.otherImage) offer.otherImage = item.type;
    }
    return offer;
}

std::optional<std::string> FakePasteboard::readText() {
    // Goes through read(), so it counts as a read; an item listed without data gives nullopt like
    // a missing one.
    auto data = read(kText);
    if (!data) return std::nullopt;
    return stringOf(*data);
}

std::optional<Bytes> FakePasteboard::read(const std::string& type) {
    ++reads;
    // The first item of the type decides; a later duplicate with data is never reached.
    for (const auto& item : items)
        if (item.type == type) return item.data;
    return std::nullopt;
}

std::optional<ImageSize> FakePasteboard::imageSize(ByteView, const std::string&) { return otherImageSize; }

std::optional<Bytes> FakePasteboard::imageAsPNG(ByteView, const std::string&, std::int64_t maxPixels) {
    ++conversions;
    if (duringConversion) duringConversion();
    // duringConversion has already run. With no scripted size this fails. 100x100 is 10000 pixels:
    // it passes a maxPixels of 10000 and fails at 9999.
    if (!otherImageSize || otherImageSize->width * otherImageSize->height > maxPixels) return std::nullopt;
    return convertedPNG;
}

void FakePasteboard::clear() {
    items.clear();
    writes.push_back({Write::Kind::clear, {}});
    ++count;
}

void FakePasteboard::writeText(const std::string& text) {
    items = {{kText, bytesOf(text)}};
    writes.push_back({Write::Kind::text, bytesOf(text)});
    ++count;
}

void FakePasteboard::writePNG(const Bytes& png) {
    items = {{kPNG, png}};
    writes.push_back({Write::Kind::png, png});
    ++count;
}

}  // namespace brivel::test
