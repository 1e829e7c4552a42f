// The clipboard through Qt, against another X client (xclip) on the test X server.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "../Services.hpp"
#include "platform/linux/qtclipboard/QtPasteboard.hpp"
#include "session/PngCheck.hpp"
#include "support/desktop/TestImages.hpp"
#include "support/qt/QtTest.hpp"
#include "support/qt/XClip.hpp"

namespace brivel::test {
namespace {

using namespace std::chrono_literals;

// The pasteboard is made and destroyed on the GUI thread, and the tests reach it through
// onGuiThread, except for imageSize and imageAsPNG, which run on the test thread.
class QtPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        pasteboard = onGuiThread([] { return QtPasteboard::create(); });
        ASSERT_NE(pasteboard, nullptr);
    }
    void TearDown() override {
        // Moving the pointer into the lambda drops the fixture's reference on the GUI thread, not
        // the test thread.
        if (pasteboard) onGuiThread([p = std::move(pasteboard)]() mutable { p.reset(); });
    }

    std::int64_t count() { return onGuiThread([this] { return pasteboard->changeCount(); }); }
    // The count once it has moved past `from`, or `from` when it never did.
    std::int64_t countAfter(std::int64_t from) {
        std::int64_t now = from;
        // Each check stores the count it read in `now`, so the return is the last count seen: the
        // one that differed, or `from` after 20 s without a change.
        whenClipboard([&] { return (now = pasteboard->changeCount()) != from; });
        return now;
    }
    Pasteboard::Offer offer() { return onGuiThread([this] { return pasteboard->offer(); }); }
    // Whether the clipboard came to offer nothing within 20 s.
    bool emptied() {
        return whenClipboard([this] { return pasteboard->offer().types.empty(); });
    }

    // Checks `done` on the GUI thread now and after each change Qt reports of the clipboard (after
    // the pasteboard has counted it: its handler was connected first), for 20 s at most.
    bool whenClipboard(const std::function<bool()>& done) {
        // Shared with the connected handler through a shared_ptr, so the handler's copy keeps it
        // alive independently of this frame.
        struct Changes {
            std::mutex mutex;
            std::condition_variable changed;
            std::uint64_t count = 0;
        };
        auto changes = std::make_shared<Changes>();
        const auto connection = onGuiThread([changes] {
            return QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [changes] {
                std::lock_guard lock(changes->mutex);
                ++changes->count;
                changes->changed.notify_all();
            });
        });
        // One deadline for the whole loop caps the total wait at 20 s, however many changes
        // arrive.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool held = false;
        while (true) {
            std::uint64_t seen;
            {
                std::lock_guard lock(changes->mutex);
                // The count is taken before `done` runs, so a change during the check makes the
                // predicate below true at once instead of being slept through.
                seen = changes->count;
            }
            if ((held = onGuiThread(done))) break;
            std::unique_lock lock(changes->mutex);
            // A false result means the deadline passed with no new change; held then stays false.
            if (!changes->changed.wait_until(lock, deadline, [&] { return changes->count != seen; })) break;
        }
        onGuiThread([connection] { QObject::disconnect(connection); });
        return held;
    }

    std::shared_ptr<QtPasteboard> pasteboard;
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(QtPasteboardTest, WhatItWritesAnotherProgramReadsAndTheWriteIsCountedAtOnce) {
    const std::string text = "h\xc3\xa9llo from the phone";
    const std::int64_t before = count();
    // Writing and reading the count in one GUI-thread call leaves no room for a clipboard
    // notification between them.
    const std::int64_t written = onGuiThread([&] {
        pasteboard->writeText(text);
        return pasteboard->changeCount();
    });
    EXPECT_GT(written, before);
    EXPECT_EQ(XClip::read("UTF8_STRING"), bytesOf(text));
    // xclip reading the text does not move the count.
    EXPECT_EQ(count(), written) << "its own write comes back as no later change";

    const Bytes png = makePNG(300, 200);
    onGuiThread([&] { pasteboard->writePNG(png); });
    const auto targets = XClip::read("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(stringOf(*targets).find("image/png"), std::string::npos);
    EXPECT_EQ(XClip::read("image/png"), png);
    // Writing a PNG replaced the text, so the UTF-8 target is no longer offered.
    EXPECT_FALSE(XClip::read("UTF8_STRING")) << "a picture alone: no text beside it";

    const std::int64_t beforeClear = count();
    onGuiThread([&] { pasteboard->clear(); });
    EXPECT_GT(count(), beforeClear);
    EXPECT_FALSE(XClip::read("image/png"));
}

TEST_F(QtPasteboardTest, AnotherProgramsTextArrivesAsItsBytesOrNotAtAll) {
    const Bytes notUTF8{'a', 0xff, 'b'};
    struct Case {
        const char* target;
        Bytes bytes;
        std::optional<std::string> read;
    };
    // Each case gives the target xclip offers, its bytes, and what readText is expected to return.
    const std::vector<Case> cases = {
        {"UTF8_STRING", bytesOf("caf\xc3\xa9"), "caf\xc3\xa9"},
        {"text/plain;charset=utf-8", bytesOf("na\xc3\xafve"), "na\xc3\xafve"},
        {"STRING", Bytes{'c', 'a', 'f', 0xe9}, "caf\xc3\xa9"},  // Latin-1
        // Raw bytes stay visible as such, so the sync can refuse them ...
        {"text/plain;charset=utf-8", notUTF8, "a\xff" "b"},
        // ... and what Qt had to repair is no text at all.
        {"UTF8_STRING", notUTF8, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + toHex(c.bytes));
        const std::int64_t before = count();
        {
            // Scoped so the owner leaves the clipboard at the end of each case.
            XClip owner(c.target, c.bytes);
            // countAfter returns `before` only when no change came within 20 s.
            ASSERT_NE(countAfter(before), before) << "the copy was never seen";
            const auto offered = offer();
            EXPECT_TRUE(offered.text);
            EXPECT_FALSE(offered.png);
            EXPECT_EQ(onGuiThread([this] { return pasteboard->readText(); }), c.read);
        }
        // The owner's departure is a change too: let it pass before the next copy.
        ASSERT_TRUE(emptied());
    }
}

TEST_F(QtPasteboardTest, AnOwnerLeavingIsAChangeToNothing) {
    const std::int64_t before = count();
    // Held in a unique_ptr so ownership can end mid-test with reset.
    auto owner = std::make_unique<XClip>("UTF8_STRING", bytesOf("short-lived"));
    const std::int64_t copied = countAfter(before);
    ASSERT_NE(copied, before);
    ASSERT_FALSE(offer().types.empty());
    owner.reset();
    // The owner's departure moves the count past the copy's count.
    EXPECT_NE(countAfter(copied), copied);
    EXPECT_TRUE(emptied());
}

TEST_F(QtPasteboardTest, APasswordManagersHintKeepsItsName) {
    const std::int64_t before = count();
    XClip owner("x-kde-passwordManagerHint", bytesOf("secret"));
    ASSERT_NE(countAfter(before), before);
    // The offered types keep this target's name as xclip gave it.
    EXPECT_TRUE(contains(offer().types, "x-kde-passwordManagerHint"));
}

TEST_F(QtPasteboardTest, APNGIsReadAsIs) {
    const Bytes png = makePNG(64, 48);
    const std::int64_t before = count();
    XClip owner("image/png", png);
    ASSERT_NE(countAfter(before), before);
    const auto offered = offer();
    EXPECT_TRUE(offered.png);
    EXPECT_FALSE(offered.text);
    // The PNG bytes come back identical to what xclip offered.
    EXPECT_EQ(onGuiThread([this] { return pasteboard->readPNG(); }), png);
}

TEST_F(QtPasteboardTest, OtherImageFormatsAreSizedFromTheirHeaderAndConvertedToPNG) {
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    // The 40 by 30 picture is encoded as BMP into a byte array through a QBuffer.
    ASSERT_TRUE(picture.save(&buffer, "BMP"));
    const Bytes bmp(encoded.begin(), encoded.end());

    const std::int64_t before = count();
    XClip owner("image/bmp", bmp);
    ASSERT_NE(countAfter(before), before);
    const auto offered = offer();
    EXPECT_FALSE(offered.png);
    // otherImage names the non-PNG image type on offer, and png stays false.
    EXPECT_EQ(offered.otherImage, std::optional<std::string>("image/bmp"));
    const auto read = onGuiThread([this] { return pasteboard->read("image/bmp"); });
    ASSERT_EQ(read, bmp);

    // Off the GUI thread, as the clipboard sync converts.
    EXPECT_EQ(pasteboard->imageSize(bmp, "image/bmp"), (ImageSize{40, 30}));
    const auto png = pasteboard->imageAsPNG(bmp, "image/bmp", 12'000'000);
    ASSERT_TRUE(png);
    EXPECT_EQ(pngDeclaredSize(*png), (ImageSize{40, 30}));
    EXPECT_TRUE(pngDecodes(*png));
    // 40 * 30 - 1 = 1199 is one below the picture's 1200 pixels, and the conversion is refused.
    EXPECT_FALSE(pasteboard->imageAsPNG(bmp, "image/bmp", 40 * 30 - 1)) << "over the cap: not decoded";
    // A truncated BMP gives neither a size nor a PNG.
    EXPECT_FALSE(pasteboard->imageSize(bytesOf("BM but nothing after"), "image/bmp"));
    EXPECT_FALSE(pasteboard->imageAsPNG(bytesOf("BM but nothing after"), "image/bmp", 12'000'000));
}

TEST_F(QtPasteboardTest, TiffIsReadSizedFromItsHeaderAndConverted) {
    // nullopt is expected here; the message ties it to Qt's TIFF reader being installed.
    EXPECT_EQ(QtPasteboard::missingImageReaders(), std::nullopt) << "scripts/setup installs Qt's TIFF reader";
    // 4000 × 3000 = 12,000,000 pixels, exactly the cap passed below, so a conversion at the cap is
    // expected to succeed.
    const Bytes tiff = makeTIFF(4000, 3000);
    const std::int64_t before = count();
    XClip owner("image/tiff", tiff);
    ASSERT_NE(countAfter(before), before);
    EXPECT_EQ(offer().otherImage, std::optional<std::string>("image/tiff"));

    EXPECT_EQ(pasteboard->imageSize(tiff, "image/tiff"), (ImageSize{4000, 3000}));
    // A TIFF without an image directory gives no size.
    EXPECT_EQ(pasteboard->imageSize(makeTIFFWithoutDirectory(), "image/tiff"), std::nullopt);
    const auto png = pasteboard->imageAsPNG(tiff, "image/tiff", 12'000'000);
    ASSERT_TRUE(png);
    EXPECT_EQ(pngDeclaredSize(*png), (ImageSize{4000, 3000}));
    EXPECT_TRUE(pngDecodes(*png));
}

}  // namespace
}  // namespace brivel::test
