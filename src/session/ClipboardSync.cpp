/*
 * Keeps the local pasteboard and a remote peer in step. A main-queue timer polls the change count
 * and sends new text, PNG, or other images through onCopy; other images are first converted to PNG
 * on a work queue. apply writes a received clip and records its count and hash. That way the write
 * is not sent back as though the user had copied it.
 */
#include "session/ClipboardSync.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "session/PngCheck.hpp"

namespace brivel {

namespace {

// Stands for "too large": an unknown or overflowing size fails every limit it is compared with.
constexpr std::int64_t kUnknownSize = std::numeric_limits<std::int64_t>::max();

bool isValidUTF8(std::string_view text) {
    if (text.empty()) return true;
    // ICU takes an int32 length, so longer text is refused rather than truncated.
    if (text.size() > std::size_t(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    // Preflight with no buffer: valid input ends in U_BUFFER_OVERFLOW_ERROR, while malformed UTF-8
    // gives a different error.
    u_strFromUTF8(nullptr, 0, &length, text.data(), std::int32_t(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// One skipped type among the offered types is enough to leave the whole copy alone.
bool isSkipped(const std::vector<std::string>& types) {
    return std::any_of(types.begin(), types.end(), [](const std::string& type) {
        return std::find(ClipboardSync::kSkippedTypes.begin(), ClipboardSync::kSkippedTypes.end(), type) !=
               ClipboardSync::kSkippedTypes.end();
    });
}

}  // namespace

std::shared_ptr<ClipboardSync> ClipboardSync::create(std::shared_ptr<Pasteboard> pasteboard, QueuePtr mainQueue,
                                                     std::function<QueuePtr(std::string label)> makeQueue) {
    return std::make_shared<ClipboardSync>(Private{}, std::move(pasteboard), std::move(mainQueue), std::move(makeQueue));
}

ClipboardSync::ClipboardSync(Private, std::shared_ptr<Pasteboard> pasteboard, QueuePtr mainQueue,
                             std::function<QueuePtr(std::string label)> makeQueue)
    : pasteboard_(std::move(pasteboard)), main_(std::move(mainQueue)), makeQueue_(std::move(makeQueue)) {
    // Contents present at construction count as already seen and are not sent.
    if (pasteboard_) lastCount_ = pasteboard_->changeCount();
}

ClipboardSync::~ClipboardSync() { stop(); }

void ClipboardSync::start() {
    if (!pasteboard_) return;
    lastCount_ = pasteboard_->changeCount();
    if (timer_) timer_->cancel();
    std::weak_ptr<ClipboardSync> weak = weak_from_this();
    // Held weakly, so the repeating timer does not keep the sync alive.
    timer_ = main_->every(kPollSeconds, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
}

void ClipboardSync::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

std::int64_t ClipboardSync::pixelCount(std::optional<ImageSize> size) {
    if (!size || size->width <= 0 || size->height <= 0) return kUnknownSize;
    // Checks before multiplying, so a product past int64 reports as unknown instead of wrapping.
    if (size->width > kUnknownSize / size->height) return kUnknownSize;
    return size->width * size->height;
}

void ClipboardSync::poll() {
    const std::int64_t count = pasteboard_->changeCount();
    if (count == lastCount_) return;
    lastCount_ = count;

    const Pasteboard::Offer offer = pasteboard_->offer();
    if (offer.types.empty() || isSkipped(offer.types)) return;

    // Text wins: an image offered beside it is the same copy drawn as a picture.
    if (offer.text) {
        auto text = pasteboard_->readText();
        if (!text || text->size() > kLargestText || !isValidUTF8(*text)) return;
        return send(Clip{std::move(*text), std::nullopt});
    }
    if (offer.png) {
        if (auto png = pasteboard_->readPNG()) {
            if (png->size() > kLargestPNG) return;
            return send(Clip{std::nullopt, std::move(*png)});
        }
    }
    if (offer.otherImage) {
        auto image = pasteboard_->read(*offer.otherImage);
        if (!image) return;
        if (pixelCount(pasteboard_->imageSize(*image, *offer.otherImage)) > kLargestImage) return;
        // The count read now lets the finished conversion be dropped if the pasteboard has changed
        // by then.
        convert(std::move(*image), *offer.otherImage, pasteboard_->changeCount());
    }
}

void ClipboardSync::convert(Bytes image, std::string type, std::int64_t count) {
    // Created on first use and reused for later conversions.
    if (!workQueue_) workQueue_ = makeQueue_("brivel.clipboard");
    std::weak_ptr<ClipboardSync> weak = weak_from_this();
    // The pasteboard belongs to the main queue's side of the program: held weakly here, so it is
    // never let go of on this queue.
    std::weak_ptr<Pasteboard> weakPasteboard = pasteboard_;
    workQueue_->async([weak, weakPasteboard, main = main_, image = std::move(image), type, count] {
        auto pasteboard = weakPasteboard.lock();
        if (!pasteboard) return;
        auto png = pasteboard->imageAsPNG(image, type, kLargestImage);
        pasteboard.reset();
        if (!png || png->size() > kLargestPNG) return;
        main->async([weak, png = std::move(*png), count]() mutable {
            auto self = weak.lock();
            // Newer contents, or a session that ended meanwhile, make this copy stale.
            if (!self || !self->timer_ || self->pasteboard_->changeCount() != count) return;
            self->send(Clip{std::nullopt, std::move(png)});
        });
    });
}

void ClipboardSync::send(const Clip& clip) {
    const std::size_t hash = clip.hash();
    // Any send clears the mark, so only the very next clip equal to the one apply wrote is treated
    // as its echo.
    const auto applied = std::exchange(lastApplied_, std::nullopt);
    if (applied && *applied == hash) return;
    if (onCopy) onCopy(clip);
}

bool ClipboardSync::apply(const Clip& clip) {
    if (!pasteboard_) return false;
    // The header's size first: a few bytes can declare a picture far too large to decode.
    const bool image =
        clip.png && pixelCount(pngDeclaredSize(*clip.png)) <= kLargestPastedImage && pngDecodes(*clip.png);
    const bool text = !image && clip.text && isValidUTF8(*clip.text);
    // Decided before anything is cleared: a refused clip leaves what the user had copied.
    if (!image && !text) return false;
    pasteboard_->clear();
    if (image)
        pasteboard_->writePNG(*clip.png);
    else
        pasteboard_->writeText(*clip.text);
    // Our own write advances the change count; recording it keeps poll from treating the write as
    // a new copy.
    lastCount_ = pasteboard_->changeCount();
    lastApplied_ = clip.hash();
    return true;
}

}  // namespace brivel
