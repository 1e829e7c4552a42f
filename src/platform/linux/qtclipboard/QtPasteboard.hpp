#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Pasteboard.hpp"

namespace brivel {

// The CLIPBOARD selection through Qt's QClipboard. Made and used on the GUI thread, which is the
// main queue; the change count counts Qt's owner-change notifications. Text is read as the
// owner's own bytes where it offers "text/plain;charset=utf-8"; other text comes through Qt's
// decoding, and text Qt had to repair (U+FFFD in it) reads as nothing.
class QtPasteboard final : public Pasteboard {
public:
    // Nothing when the Qt application has no desktop clipboard (the offscreen platform).
    static std::shared_ptr<QtPasteboard> create();
    // A line for the log when Qt has no TIFF reader (Debian's qt6-image-formats-plugins): copies
    // offered only as TIFF, as some programs copy pictures, are then not sent. Nothing otherwise.
    static std::optional<std::string> missingImageReaders();
    ~QtPasteboard() override;

    std::int64_t changeCount() override;
    Offer offer() override;
    std::optional<std::string> readText() override;
    std::optional<Bytes> readPNG() override;
    std::optional<Bytes> read(const std::string& type) override;
    std::optional<ImageSize> imageSize(ByteView data, const std::string& type) override;
    std::optional<Bytes> imageAsPNG(ByteView data, const std::string& type, std::int64_t maxPixels) override;
    void clear() override;
    void writeText(const std::string& text) override;
    void writePNG(const Bytes& png) override;

    struct Connection;

private:
    struct Private {};

public:
    explicit QtPasteboard(Private);

private:
    std::unique_ptr<Connection> connection_;
};

}  // namespace brivel
