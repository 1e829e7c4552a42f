/*
 * Reads and writes the CLIPBOARD selection through the Qt application's QClipboard. A handler
 * connected to QClipboard::changed counts owner changes into Connection, which changeCount()
 * reports. offer() lists the owner's formats and flags text, PNG and the first other image type Qt
 * can read; readText() prefers the owner's raw UTF-8 flavour and otherwise Qt's decoded text. The
 * image helpers decode through a QImageReader chosen by MIME type and re-encode to PNG under a
 * pixel cap. The write methods replace the contents with a new QMimeData.
 */
#include "platform/linux/qtclipboard/QtPasteboard.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>

#include <atomic>
#include <string_view>

namespace brivel {

namespace {

const QString kPlainText = QStringLiteral("text/plain");
const QString kPNG = QStringLiteral("image/png");

// The owner's UTF-8 as it is. Qt hands this flavour over untouched; the "text/plain" it makes of
// UTF8_STRING is already decoded, with bad bytes replaced by U+FFFD.
const QString kUTF8Text = QStringLiteral("text/plain;charset=utf-8");
// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// Null when the clipboard has no contents; every caller checks.
const QMimeData* contents() { return clipboard()->mimeData(QClipboard::Clipboard); }

std::optional<Bytes> bytesOf(const QByteArray& data) {
    // A flavour that is present but empty reads as nothing.
    if (data.isEmpty()) return std::nullopt;
    return Bytes(data.begin(), data.end());
}

QByteArray viewOf(ByteView data) {
    // fromRawData does not copy: the result borrows data, which must outlive it.
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
}

// A reader of that format over the bytes, which must outlive it.
struct ImageReading {
    // Declaration order matters: the buffer points at bytes and the reader at the buffer, and
    // members are destroyed in reverse.
    QByteArray bytes;
    QBuffer buffer;
    QImageReader reader;

    ImageReading(ByteView data, const std::string& type) : bytes(viewOf(data)), buffer(&bytes) {
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        const auto formats = QImageReader::imageFormatsForMimeType(QByteArray::fromStdString(type));
        // With no format for the MIME type, the reader is left to detect the format from the
        // bytes.
        if (!formats.isEmpty()) reader.setFormat(formats.first());
    }

    std::optional<ImageSize> size() {
        // The size comes from the image header without decoding the pixels; it is invalid when the
        // format is unknown or the header unreadable.
        const QSize size = reader.size();
        if (!size.isValid()) return std::nullopt;
        return ImageSize{size.width(), size.height()};
    }
};

}  // namespace

// Counts owner changes of the CLIPBOARD selection, ours included.
struct QtPasteboard::Connection {
    std::atomic<std::int64_t> count{0};
    QMetaObject::Connection changed;
};

std::shared_ptr<QtPasteboard> QtPasteboard::create() {
    // Only the xcb platform has the desktop's clipboard; elsewhere callers get nothing.
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !clipboard()) return nullptr;
    return std::make_shared<QtPasteboard>(Private{});
}

std::optional<std::string> QtPasteboard::missingImageReaders() {
    if (QImageReader::supportedMimeTypes().contains("image/tiff")) return std::nullopt;
    return "No TIFF image reader (qt6-image-formats-plugins): copies offered only as TIFF are not sent to viewers";
}

QtPasteboard::QtPasteboard(Private) : connection_(std::make_unique<Connection>()) {
    connection_->changed =
        QObject::connect(clipboard(), &QClipboard::changed, [connection = connection_.get()](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) ++connection->count;
        });
}

QtPasteboard::~QtPasteboard() { QObject::disconnect(connection_->changed); }

std::int64_t QtPasteboard::changeCount() { return connection_->count; }

Pasteboard::Offer QtPasteboard::offer() {
    Offer offer;
    const QMimeData* data = contents();
    if (!data) return offer;
    const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
    for (const QString& format : data->formats()) {
        offer.types.push_back(format.toStdString());
        // Matches "text/plain" alone or with parameters, such as "text/plain;charset=utf-8".
        if (format == kPlainText || format.startsWith(kPlainText + u';')) offer.text = true;
        if (format == kPNG) offer.png = true;
        // Only the first readable non-PNG image type, in the owner's order, is kept.
        if (!offer.otherImage && format != kPNG && format.startsWith(QStringLiteral("image/")) &&
            readable.contains(format.toLatin1()))
            offer.otherImage = format.toStdString();
    }
    return offer;
}

std::optional<std::string> QtPasteboard::readText() {
    const QMimeData* data = contents();
    if (!data) return std::nullopt;
    QByteArray text = data->data(kUTF8Text);
    // One trailing NUL, which some owners include, is dropped.
    if (text.endsWith('\0')) text.chop(1);
    if (!text.isEmpty()) return text.toStdString();
    // UTF8_STRING, Latin-1 STRING and this program's own text come through Qt's decoding, where
    // bytes that were not UTF-8 can no longer be told from a real U+FFFD: such text counts as
    // unreadable rather than as something the owner never copied.
    text = data->data(kPlainText);
    if (text.isEmpty()) return std::nullopt;
    std::string decoded = text.toStdString();
    // Even one replacement character makes the whole text count as unreadable.
    if (decoded.find(kReplacement) != std::string::npos) return std::nullopt;
    return decoded;
}

std::optional<Bytes> QtPasteboard::readPNG() { return read(kPNG.toStdString()); }

std::optional<Bytes> QtPasteboard::read(const std::string& type) {
    const QMimeData* data = contents();
    if (!data) return std::nullopt;
    return bytesOf(data->data(QString::fromStdString(type)));
}

std::optional<ImageSize> QtPasteboard::imageSize(ByteView data, const std::string& type) {
    ImageReading reading(data, type);
    return reading.size();
}

std::optional<Bytes> QtPasteboard::imageAsPNG(ByteView data, const std::string& type, std::int64_t maxPixels) {
    ImageReading reading(data, type);
    const auto size = reading.size();
    // The header size is checked before decoding, so an oversized picture is never decoded: with
    // maxPixels 1,000,000, a 2000 × 1000 header is refused.
    if (!size || size->width * size->height > maxPixels) return std::nullopt;
    const QImage image = reading.reader.read();
    // Checked again on the decoded image, whose size can differ from what the header claimed.
    if (image.isNull() || std::int64_t(image.width()) * image.height() > maxPixels) return std::nullopt;
    // The pixels alone: no text, colour profile or other properties of the original.
    QImage pixels(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
    // Indexed formats keep their palette only through the colour table.
    pixels.setColorTable(image.colorTable());
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "png");
    if (!writer.write(pixels)) return std::nullopt;
    // An empty encoding reads as nothing.
    return bytesOf(png);
}

void QtPasteboard::clear() { clipboard()->clear(QClipboard::Clipboard); }

void QtPasteboard::writeText(const std::string& text) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    // The clipboard takes ownership of the QMimeData; this write also counts as an owner change.
    clipboard()->setMimeData(data, QClipboard::Clipboard);
}

void QtPasteboard::writePNG(const Bytes& png) {
    auto* data = new QMimeData;
    data->setData(kPNG, QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())));
    clipboard()->setMimeData(data, QClipboard::Clipboard);
}

}  // namespace brivel
