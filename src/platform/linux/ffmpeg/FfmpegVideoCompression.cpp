#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/linux/ffmpeg/AnnexB.hpp"
#include "platform/linux/ffmpeg/FfmpegSupport.hpp"
#include "platform/linux/ffmpeg/H264Constraints.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace brivel {

std::vector<std::pair<std::string, std::string>> x264StreamOptions() {
    return {
        {"preset", "ultrafast"},
        {"tune", "zerolatency"},
        {"profile", "high"},
        // ultrafast turns both off; they cost little next to what they save at the same quality.
        {"x264-params", "cabac=1:8x8dct=1:bframes=0"},
        {"forced-idr", "1"},
    };
}

FfmpegVideoOptions FfmpegVideoOptions::fromBuild() {
    FfmpegVideoOptions options;
#ifdef BRIVEL_SOFTWARE_HEVC
    options.softwareHevc = true;
#endif
    return options;
}

namespace {

using namespace ffmpeg;

enum class Backend { x264, x265, vaapi };

struct SwsFree {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

struct DictionaryFree {
    void operator()(AVDictionary* p) const { av_dict_free(&p); }
};

// Average rate b, and at most 1.5 x b bits in any one second.
void applyRate(AVCodecContext* context, int bitsPerSecond) {
    const std::int64_t peak = std::int64_t(bitsPerSecond) * 3 / 2;
    context->bit_rate = bitsPerSecond;
    context->rc_max_rate = peak;
    context->rc_buffer_size = int(std::min<std::int64_t>(peak, INT_MAX));
}

// The capture delivers BT.709 limited range; the stream says so, so decoders convert back right.
void describeColour(AVCodecContext* context) {
    context->colorspace = AVCOL_SPC_BT709;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->color_range = AVCOL_RANGE_MPEG;
}

const char* encoderName(Backend backend) {
    switch (backend) {
    case Backend::x264: return "libx264";
    case Backend::x265: return "libx265";
    case Backend::vaapi: return "hevc_vaapi";
    }
    return "";
}

AVPixelFormat inputFormat(Backend backend) {
    switch (backend) {
    case Backend::x264: return AV_PIX_FMT_NV12;
    case Backend::x265: return AV_PIX_FMT_YUV420P;
    case Backend::vaapi: return AV_PIX_FMT_VAAPI;
    }
    return AV_PIX_FMT_NONE;
}

std::unique_ptr<AVDictionary, DictionaryFree> encoderOptions(Backend backend, const FfmpegVideoOptions& options) {
    AVDictionary* dictionary = nullptr;
    switch (backend) {
    case Backend::x264:
        for (const auto& [name, value] : x264StreamOptions()) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
        break;
    case Backend::x265: {
        av_dict_set(&dictionary, "preset", "ultrafast", 0);
        av_dict_set(&dictionary, "tune", "zerolatency", 0);
        av_dict_set(&dictionary, "forced-idr", "1", 0);
        const std::string params = "log-level=error:pools=" + std::to_string(options.threads);
        av_dict_set(&dictionary, "x265-params", params.c_str(), 0);
        break;
    }
    case Backend::vaapi:
        av_dict_set(&dictionary, "async_depth", "1", 0);
        av_dict_set(&dictionary, "rc_mode", "VBR", 0);
        break;
    }
    return std::unique_ptr<AVDictionary, DictionaryFree>(dictionary);
}

void keepPicture(void*, std::uint8_t*) {}  // the caller owns the pixels for the whole encode call

class FfmpegVideoSession final : public VideoCompressionSession {
public:
    static std::unique_ptr<FfmpegVideoSession> open(Backend backend, const CompressionSettings& settings,
                                                    const FfmpegVideoOptions& options) {
        auto session = std::unique_ptr<FfmpegVideoSession>(new FfmpegVideoSession(backend, settings));
        if (!session->start(options)) return nullptr;
        return session;
    }

    std::optional<CompressedFrame> encode(const PixelBuffer& picture, std::uint64_t ptsMicros, bool forceKeyframe) override {
        if (picture.width() != settings_.width || picture.height() != settings_.height) return std::nullopt;
        FramePtr frame = inputFrame(picture);
        if (!frame) return std::nullopt;
        frame->pts = std::int64_t(std::min<std::uint64_t>(ptsMicros, INT64_MAX));
        frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // libx264 copies the picture into its own frame before this returns, so the wrapped
        // pixels are not touched after it.
        if (avcodec_send_frame(context_.get(), frame.get()) < 0) return std::nullopt;
        frame.reset();
        return receive();
    }

    bool setBitrate(int bitsPerSecond) override {
        // libx264 reconfigures its rate control between frames when these change; the others
        // read them only when they open.
        if (backend_ != Backend::x264) return false;
        applyRate(context_.get(), bitsPerSecond);
        return true;
    }

private:
    FfmpegVideoSession(Backend backend, const CompressionSettings& settings) : backend_(backend), settings_(settings) {}

    bool start(const FfmpegVideoOptions& options) {
        const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(backend_));
        if (!codec) return false;
        if (backend_ == Backend::vaapi && !openHardware(options.vaapiDevice)) return false;
        context_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!context_ || !packet_) return false;
        AVCodecContext* c = context_.get();
        c->width = settings_.width;
        c->height = settings_.height;
        c->pix_fmt = inputFormat(backend_);
        c->time_base = AVRational{1, 1'000'000};
        c->framerate = AVRational{settings_.fps, 1};
        c->gop_size = settings_.fps * 30;
        c->max_b_frames = 0;
        // libx265 turns a thread count into frame threads, which hold pictures back; its
        // worker pool is sized through its own parameters instead.
        if (backend_ == Backend::x264) c->thread_count = options.threads;
        describeColour(c);
        applyRate(c, settings_.bitrate);
        if (backend_ == Backend::vaapi) {
            c->profile = FF_PROFILE_HEVC_MAIN;
            c->sw_pix_fmt = AV_PIX_FMT_NV12;
            c->hw_frames_ctx = av_buffer_ref(hwFrames_.get());
        }
        auto dictionary = encoderOptions(backend_, options);
        AVDictionary* raw = dictionary.release();
        const int status = avcodec_open2(c, codec, &raw);
        dictionary.reset(raw);
        if (status < 0) return false;
        if (backend_ == Backend::x265) return prepareConversion();
        return true;
    }

    bool openHardware(const std::string& device) {
        if (::access(device.c_str(), R_OK | W_OK) != 0) return false;
        AVBufferRef* raw = nullptr;
        if (av_hwdevice_ctx_create(&raw, AV_HWDEVICE_TYPE_VAAPI, device.c_str(), nullptr, 0) < 0) return false;
        hwDevice_.reset(raw);
        hwFrames_.reset(av_hwframe_ctx_alloc(hwDevice_.get()));
        if (!hwFrames_) return false;
        auto* frames = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = settings_.width;
        frames->height = settings_.height;
        frames->initial_pool_size = 8;
        return av_hwframe_ctx_init(hwFrames_.get()) >= 0;
    }

    bool prepareConversion() {
        scaler_.reset(sws_getContext(settings_.width, settings_.height, AV_PIX_FMT_NV12, settings_.width, settings_.height,
                                     AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
        planar_.reset(av_frame_alloc());
        if (!scaler_ || !planar_) return false;
        planar_->format = AV_PIX_FMT_YUV420P;
        planar_->width = settings_.width;
        planar_->height = settings_.height;
        return av_frame_get_buffer(planar_.get(), 0) >= 0;
    }

    // The picture as this backend takes it: the NV12 planes themselves (x264), a planar copy
    // (x265) or an uploaded surface (VAAPI).
    FramePtr inputFrame(const PixelBuffer& picture) {
        FramePtr wrapped(av_frame_alloc());
        if (!wrapped) return nullptr;
        wrapped->format = AV_PIX_FMT_NV12;
        wrapped->width = picture.width();
        wrapped->height = picture.height();
        wrapped->data[0] = const_cast<std::uint8_t*>(picture.luma());
        wrapped->data[1] = const_cast<std::uint8_t*>(picture.chroma());
        wrapped->linesize[0] = picture.lumaStride();
        wrapped->linesize[1] = picture.chromaStride();
        switch (backend_) {
        case Backend::x264: {
            // A counted reference to the caller's pixels, so libavcodec does not copy them first.
            const size_t size = size_t(picture.lumaStride()) * picture.height() +
                                size_t(picture.chromaStride()) * (picture.height() / 2);
            wrapped->buf[0] = av_buffer_create(wrapped->data[0], size, keepPicture, nullptr, AV_BUFFER_FLAG_READONLY);
            if (!wrapped->buf[0]) return nullptr;
            return wrapped;
        }
        case Backend::x265: {
            if (av_frame_make_writable(planar_.get()) < 0) return nullptr;
            sws_scale(scaler_.get(), wrapped->data, wrapped->linesize, 0, picture.height(), planar_->data, planar_->linesize);
            FramePtr copy(av_frame_clone(planar_.get()));
            return copy;
        }
        case Backend::vaapi: {
            FramePtr surface(av_frame_alloc());
            if (!surface || av_hwframe_get_buffer(hwFrames_.get(), surface.get(), 0) < 0) return nullptr;
            if (av_hwframe_transfer_data(surface.get(), wrapped.get(), 0) < 0) return nullptr;
            return surface;
        }
        }
        return nullptr;
    }

    std::optional<CompressedFrame> receive() {
        if (avcodec_receive_packet(context_.get(), packet_.get()) < 0) return std::nullopt;
        CompressedFrame out;
        out.nalUnits = splitAnnexB(ByteView(packet_->data, size_t(packet_->size)));
        out.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_.get());
        // Progressive, without B-frames: what Constrained High asks beyond High, which x264 does
        // not say in its SPS.
        if (backend_ == Backend::x264)
            for (auto& unit : out.nalUnits) markConstrainedHigh(unit);
        if (out.nalUnits.empty()) return std::nullopt;
        return out;
    }

    Backend backend_;
    CompressionSettings settings_;
    BufferPtr hwDevice_;
    BufferPtr hwFrames_;
    CodecContextPtr context_;
    PacketPtr packet_;
    SwsPtr scaler_;
    FramePtr planar_;
};

class FfmpegVideoCompression final : public VideoCompression {
public:
    explicit FfmpegVideoCompression(FfmpegVideoOptions options) : options_(std::move(options)) { quietLibraryLog(); }

    std::unique_ptr<VideoCompressionSession> open(const CompressionSettings& settings) override {
        if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2 ||
            settings.bitrate <= 0 || settings.fps <= 0)
            return nullptr;
        for (Backend backend : candidates(settings.codec)) {
            if (auto session = FfmpegVideoSession::open(backend, settings, options_)) return session;
        }
        return nullptr;
    }

private:
    std::vector<Backend> candidates(CompressionCodec codec) const {
        if (codec == CompressionCodec::h264) return {Backend::x264};
        std::vector<Backend> hevc{Backend::vaapi};
        if (options_.softwareHevc) hevc.push_back(Backend::x265);
        return hevc;
    }

    FfmpegVideoOptions options_;
};

}  // namespace

std::shared_ptr<VideoCompression> makeFfmpegVideoCompression(FfmpegVideoOptions options) {
    // libx264 asks for transparent huge pages for its pictures. A huge page is resident whole
    // however little of it the encoder touches: about 10 MB more per 1080p encoder, for no
    // measurable gain in encode time. The setting is the process's and holds for mappings made
    // from now on, so it is made before any encoder opens.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    return std::make_shared<FfmpegVideoCompression>(std::move(options));
}

}  // namespace brivel
