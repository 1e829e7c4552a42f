#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.hpp"

namespace brivel {

// The pixel size an image file declares in its header.
struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The desktop's clipboard (on X11 the CLIPBOARD selection). Everything runs on the main queue
// except imageSize and imageAsPNG, which work on bytes only and may run on any thread.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Goes up whenever the contents change, whoever changed them, this program included.
    virtual std::int64_t changeCount() = 0;

    // What the current contents offer.
    struct Offer {
        // Every format name as the platform spells it (MIME types and X target names).
        std::vector<std::string> types;
        bool text = false;  // plain text
        bool png = false;
        // The first image format besides PNG that imageAsPNG can read, if any.
        std::optional<std::string> otherImage;
    };
    virtual Offer offer() = 0;
    // The plain text as the owner gives it, not checked for valid UTF-8; nothing when it cannot
    // be read.
    virtual std::optional<std::string> readText() = 0;
    virtual std::optional<Bytes> readPNG() = 0;
    virtual std::optional<Bytes> read(const std::string& type) = 0;

    // The size an image of that format declares, read from its header alone (nothing decoded);
    // nothing when the header cannot be read. Any thread.
    virtual std::optional<ImageSize> imageSize(ByteView data, const std::string& type) = 0;
    // The image decoded and encoded again as PNG; nothing when it cannot be read, when its header
    // declares more than `maxPixels` pixels (checked before decoding) or when encoding fails.
    // Any thread.
    virtual std::optional<Bytes> imageAsPNG(ByteView data, const std::string& type, std::int64_t maxPixels) = 0;

    // Empties the clipboard.
    virtual void clear() = 0;
    // Replaces the contents with UTF-8 text.
    virtual void writeText(const std::string& text) = 0;
    // Replaces the contents with a PNG image, offered byte for byte.
    virtual void writePNG(const Bytes& png) = 0;
};

}  // namespace brivel
