/*
 * Fills a caller's NV12 PixelBuffer from BGRX pixels. When the two sizes match, it uses the
 * band-split colour conversion; otherwise it uses a libswscale context. That context lives in
 * Context and is rebuilt only when the source or target size changes. Each scale builds two
 * temporary AVFrames that wrap the caller's memory, so no plane is copied in or out. Both paths
 * use the same thread count, given once at construction.
 */
#include "platform/linux/x11/FrameScaler.hpp"

#include "platform/linux/x11/Bt709Conversion.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace brivel {

namespace {

// Release callback for borrowed buffers. It does nothing, so freeing the AVFrame leaves the
// caller's planes untouched.
void keepMemory(void*, std::uint8_t*) {}

// Frames that borrow memory: swscale's frame API copies anything not reference-counted, so the
// planes are wrapped in buffers whose release does nothing.
struct BorrowedFrame {
    AVFrame* frame = av_frame_alloc();
    ~BorrowedFrame() { av_frame_free(&frame); }
    bool borrow(int plane, std::uint8_t* data, int stride, int rows) {
        frame->data[plane] = data;
        frame->linesize[plane] = stride;
        // The buffer spans the whole plane, stride times rows. With flags 0 it is not read-only,
        // so swscale can write into the target planes.
        frame->buf[plane] = av_buffer_create(data, size_t(stride) * size_t(rows), keepMemory, nullptr, 0);
        // False on allocation failure, which makes scale return false. Any planes already wrapped
        // are released by av_frame_free in the destructor.
        return frame->buf[plane] != nullptr;
    }
};

}  // namespace

// The cached swscale context and the four sizes it was built for.
struct FrameScaler::Context {
    SwsContext* sws = nullptr;
    int sourceWidth = 0, sourceHeight = 0, targetWidth = 0, targetHeight = 0;
    ~Context() { sws_freeContext(sws); }
};

// threads_ later sets swscale's thread count; bands_ splits same-size conversions into that many
// bands.
FrameScaler::FrameScaler(int threads)
    : context_(std::make_unique<Context>()), threads_(threads), bands_(threads) {}
FrameScaler::~FrameScaler() = default;

bool FrameScaler::convert(const std::uint8_t* bgrx, int width, int height, int stride, PixelBuffer& out) {
    // The usual case, a viewer watching at the display's own size: a plain colour conversion,
    // several times faster than libswscale's general path for it.
    if (width == out.width() && height == out.height()) {
        convertRows(bgrx, stride, 0, height, out);
        return true;
    }
    return scale(bgrx, width, height, stride, out);
}

void FrameScaler::convertRows(const std::uint8_t* bgrx, int stride, int firstRow, int rowCount, PixelBuffer& out) {
    // RowBands::run returns only after every band has finished, so the by-reference captures stay
    // valid. Band offsets are relative to rowCount and are shifted by firstRow. For example,
    // firstRow 100 and rowCount 200 over two bands convert rows 100–199 and 200–299.
    bands_.run(rowCount, [&](int first, int count) { convertBgrxToNv12(bgrx, stride, firstRow + first, count, out); });
}

bool FrameScaler::scale(const std::uint8_t* bgrx, int width, int height, int stride, PixelBuffer& out) {
    Context& c = *context_;
    // A context is rebuilt when none exists yet or when any of the four sizes differ, such as a
    // viewer switching from a 1280×720 target to 1920×1080.
    if (!c.sws || c.sourceWidth != width || c.sourceHeight != height || c.targetWidth != out.width() ||
        c.targetHeight != out.height()) {
        sws_freeContext(c.sws);
        c.sws = sws_alloc_context();
        if (!c.sws) return false;
        av_opt_set_int(c.sws, "srcw", width, 0);
        av_opt_set_int(c.sws, "srch", height, 0);
        av_opt_set_int(c.sws, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(c.sws, "dstw", out.width(), 0);
        av_opt_set_int(c.sws, "dsth", out.height(), 0);
        av_opt_set_int(c.sws, "dst_format", AV_PIX_FMT_NV12, 0);
        av_opt_set_int(c.sws, "sws_flags", SWS_BILINEAR, 0);
        av_opt_set_int(c.sws, "threads", threads_, 0);
        // On failure the context is cleared so the next call tries again; the stale sizes do not
        // matter because a null sws already forces a rebuild.
        if (sws_init_context(c.sws, nullptr, nullptr) < 0) {
            sws_freeContext(c.sws);
            c.sws = nullptr;
            return false;
        }
        // Screen pixels are full range; video wants BT.709 limited range.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Source range 1 is full and destination range 0 is limited. Brightness is 0, while
        // contrast and saturation are 1.0 in 16.16 fixed point (1 << 16).
        sws_setColorspaceDetails(c.sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        // The sizes are recorded only once the context is fully set up.
        c.sourceWidth = width;
        c.sourceHeight = height;
        c.targetWidth = out.width();
        c.targetHeight = out.height();
    }

    BorrowedFrame source, target;
    source.frame->format = AV_PIX_FMT_BGR0;
    source.frame->width = width;
    source.frame->height = height;
    target.frame->format = AV_PIX_FMT_NV12;
    target.frame->width = out.width();
    target.frame->height = out.height();
    // NV12 keeps interleaved Cb/Cr at half height, so 1080 luma rows need 540 chroma rows.
    if (!source.borrow(0, const_cast<std::uint8_t*>(bgrx), stride, height) ||
        !target.borrow(0, out.luma(), out.lumaStride(), out.height()) ||
        !target.borrow(1, out.chroma(), out.chromaStride(), out.height() / 2))
        return false;
    return sws_scale_frame(c.sws, target.frame, source.frame) >= 0;
}

}  // namespace brivel
