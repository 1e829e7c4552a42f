/*
 * Turns encoder output back into something tests can check, using FFmpeg. Length-prefixed NAL
 * units are split and rewritten as an Annex B stream with start codes. The trace_headers bitstream
 * filter parses H.264 headers into named fields. VideoDecoder and AacDecoder wrap one shared
 * helper, which sends a single packet and then drains every frame that is ready. An MPEG-4 ES
 * descriptor is walked to reach the AAC AudioSpecificConfig.
 */
#include "support/encoders/MediaDecoding.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace brivel::media {

// Each unit is a 4-byte big-endian length followed by that many bytes. A truncated length, a zero
// length, or a length running past the end rejects the whole payload, while an empty payload gives
// no units. For 00 00 00 02 AA BB the result is one unit, AA BB.
std::optional<std::vector<Bytes>> lengthPrefixedUnits(ByteView payload) {
    std::vector<Bytes> units;
    size_t at = 0;
    while (at < payload.size()) {
        if (payload.size() - at < 4) return std::nullopt;
        const size_t length = readBE32(payload.data() + at);
        at += 4;
        if (length == 0 || length > payload.size() - at) return std::nullopt;
        units.emplace_back(payload.begin() + std::ptrdiff_t(at), payload.begin() + std::ptrdiff_t(at + length));
        at += length;
    }
    return units;
}

// Parameter sets go first, each behind a 00 00 00 01 start code, so a decoder can start on this
// access unit alone. A malformed payload gives nothing.
std::optional<Bytes> annexB(const std::vector<Bytes>& parameterSets, ByteView lengthPrefixed) {
    auto units = lengthPrefixedUnits(lengthPrefixed);
    if (!units) return std::nullopt;
    Bytes out;
    auto put = [&](const Bytes& unit) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    };
    for (const auto& set : parameterSets) put(set);
    for (const auto& unit : *units) put(unit);
    return out;
}

namespace {

// The lines the trace_headers filter logs, while one call collects them. FFmpeg has one log
// callback for the process: calls take turns.
std::mutex traceMutex;
// Points at the calling function's vector only while traceMutex is held, and is null at all other
// times, so log lines outside that window are dropped.
std::vector<std::string>* traceLines = nullptr;

void collectTrace(void* object, int level, const char* format, va_list arguments) {
    if (!traceLines) return;
    char line[1024];
    int printPrefix = 1;
    // Asks for the context prefix, which ends in "] "; the parser below splits each line there.
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &printPrefix);
    traceLines->emplace_back(line);
}

}  // namespace

std::optional<std::map<std::string, std::vector<std::int64_t>>> h264HeaderFields(ByteView annexBStream) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
    AVBSFContext* context = nullptr;
    if (!filter || av_bsf_alloc(filter, &context) < 0) return std::nullopt;
    context->par_in->codec_id = AV_CODEC_ID_H264;
    AVPacket* packet = av_packet_alloc();
    std::vector<std::string> lines;
    bool parsed = false;
    // The log callback is process-wide. It is installed only around the send and receive, under
    // the lock, and then put back to FFmpeg's default.
    if (packet && av_bsf_init(context) >= 0 && av_new_packet(packet, int(annexBStream.size())) >= 0) {
        std::memcpy(packet->data, annexBStream.data(), annexBStream.size());
        std::lock_guard lock(traceMutex);
        traceLines = &lines;
        av_log_set_callback(collectTrace);
        parsed = av_bsf_send_packet(context, packet) >= 0 && av_bsf_receive_packet(context, packet) >= 0;
        av_log_set_callback(av_log_default_callback);
        traceLines = nullptr;
    }
    av_packet_free(&packet);
    av_bsf_free(&context);
    if (!parsed) return std::nullopt;
    // "[trace_headers @ 0x...] POSITION  NAME  BITS = VALUE"
    std::map<std::string, std::vector<std::int64_t>> fields;
    // A line such as "[trace_headers @ 0x...] 24  profile_idc  01000010 = 66" gives profile_idc ->
    // 66. A line without a position, a name and a bit string before " = " is skipped. A field met
    // more than once keeps every value, in order.
    for (const auto& line : lines) {
        const size_t body = line.find("] "), equals = line.rfind(" = ");
        if (body == std::string::npos || equals == std::string::npos || equals < body) continue;
        std::istringstream element(line.substr(body + 2, equals - body - 2));
        long position = 0;
        std::string name, bits;
        if (!(element >> position >> name >> bits)) continue;
        fields[name].push_back(std::stoll(line.substr(equals + 3)));
    }
    return fields;
}

namespace {

// An FFmpeg decoder with the packet and frame it reuses; the owner configures and opens it.
struct FfmpegDecoder {
    // The context is allocated for the codec but not opened. The packet and frame are reused by
    // every call.
    explicit FfmpegDecoder(const AVCodec* codec) : context(avcodec_alloc_context3(codec)) {}
    ~FfmpegDecoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

    // Hands one packet's bytes to the decoder; false when it refused them.
    bool send(ByteView bytes) {
        // The packet is refilled for each send and unreferenced afterwards, so its buffer never
        // outlives one call.
        av_new_packet(packet, int(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), packet->data);
        const int status = avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        return status >= 0;
    }

    AVCodecContext* context;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
};

}  // namespace

struct VideoDecoder::State : FfmpegDecoder {
    using FfmpegDecoder::FfmpegDecoder;
};

VideoDecoder::VideoDecoder(const std::string& codecName) {
    const AVCodec* codec = avcodec_find_decoder_by_name(codecName.c_str());
    state_ = std::make_unique<State>(codec);
    state_->context->thread_count = 1;  // frame threads would hold pictures back
    avcodec_open2(state_->context, codec, nullptr);
}

VideoDecoder::~VideoDecoder() = default;

// Returns every picture the decoder has ready after this access unit, which may be none. A refused
// unit gives none.
std::vector<Picture> VideoDecoder::decode(ByteView annexBAccessUnit) {
    if (!state_->send(annexBAccessUnit)) return {};
    return drain();
}

std::vector<Picture> VideoDecoder::flush() {
    // A null packet puts the decoder into draining, so the drain below returns the pictures it was
    // still holding back. After that the decoder takes no more input.
    avcodec_send_packet(state_->context, nullptr);
    return drain();
}

std::optional<std::vector<Picture>> decodeAlone(const std::string& codecName, const std::vector<Bytes>& parameterSets,
                                                ByteView lengthPrefixed) {
    const auto accessUnit = annexB(parameterSets, lengthPrefixed);
    if (!accessUnit) return std::nullopt;
    // A fresh decoder for each call, flushed at once, so the result is exactly what this one unit
    // decodes to.
    VideoDecoder decoder(codecName);
    auto pictures = decoder.decode(*accessUnit);
    auto flushed = decoder.flush();
    pictures.insert(pictures.end(), flushed.begin(), flushed.end());
    return pictures;
}

std::vector<Picture> VideoDecoder::drain() {
    std::vector<Picture> pictures;
    while (avcodec_receive_frame(state_->context, state_->frame) == 0) {
        const AVFrame* f = state_->frame;
        Picture p;
        p.width = f->width;
        p.height = f->height;
        p.keyframe = f->key_frame != 0;
        // bt709 holds only when the matrix, the primaries and the transfer all say BT.709.
        // limitedRange means the MPEG range.
        p.bt709 = f->colorspace == AVCOL_SPC_BT709 && f->color_primaries == AVCOL_PRI_BT709 && f->color_trc == AVCOL_TRC_BT709;
        p.limitedRange = f->color_range == AVCOL_RANGE_MPEG;
        // Copies a plane row by row, leaving out the padding that linesize adds past w. Chroma is
        // taken at half size for 4:2:0, so a 640x480 picture gives 320x240 u and v. Any other
        // format leaves y, u and v empty.
        auto plane = [&](int index, int w, int h) {
            std::vector<std::uint8_t> out(size_t(w) * size_t(h));
            for (int row = 0; row < h; ++row)
                std::copy_n(f->data[index] + std::ptrdiff_t(row) * f->linesize[index], w, out.data() + size_t(row) * size_t(w));
            return out;
        };
        if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
            p.y = plane(0, f->width, f->height);
            p.u = plane(1, f->width / 2, f->height / 2);
            p.v = plane(2, f->width / 2, f->height / 2);
        }
        pictures.push_back(std::move(p));
        av_frame_unref(state_->frame);
    }
    return pictures;
}

namespace {

// Reads one descriptor header at `at`: its tag and body length; moves `at` to the body.
bool readDescriptor(ByteView bytes, size_t& at, std::uint8_t& tag, size_t& length) {
    // The length takes up to four bytes of seven bits each, with the high bit set on every byte
    // but the last, so 0x80 0x80 0x80 0x22 and 0x22 both mean 34. Reading fails when the bytes run
    // out, when a fifth length byte would be needed, or when the body would pass the end.
    if (at >= bytes.size()) return false;
    tag = bytes[at++];
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= bytes.size()) return false;
        const std::uint8_t b = bytes[at++];
        length = length << 7 | (b & 0x7f);
        if (!(b & 0x80)) return length <= bytes.size() - at;
    }
    return false;
}

}  // namespace

std::optional<Bytes> audioSpecificConfigFromEsDescriptor(ByteView descriptor) {
    size_t at = 0;
    std::uint8_t tag = 0;
    size_t length = 0;
    // An ES_Descriptor (tag 3) holds two bytes of ES_ID, then a flags byte whose top three bits
    // announce the optional fields skipped below.
    if (!readDescriptor(descriptor, at, tag, length) || tag != 0x03 || length < 3) return std::nullopt;
    const std::uint8_t flags = descriptor[at + 2];
    at += 3;
    if (flags & 0x80) at += 2;                                  // depends on ES_ID
    if (flags & 0x40 && at < descriptor.size()) at += 1 + descriptor[at];  // URL
    if (flags & 0x20) at += 2;                                  // OCR ES_ID
    // In the DecoderConfigDescriptor (tag 4), the first byte, objectTypeIndication, must be 0x40.
    // Its 13 fixed bytes are skipped to reach the DecoderSpecificInfo (tag 5), which holds the
    // AudioSpecificConfig.
    if (!readDescriptor(descriptor, at, tag, length) || tag != 0x04 || length < 13) return std::nullopt;
    if (descriptor[at] != 0x40) return std::nullopt;  // MPEG-4 audio
    at += 13;
    if (!readDescriptor(descriptor, at, tag, length) || tag != 0x05) return std::nullopt;
    return Bytes(descriptor.begin() + std::ptrdiff_t(at), descriptor.begin() + std::ptrdiff_t(at + length));
}

struct AacDecoder::State : FfmpegDecoder {
    using FfmpegDecoder::FfmpegDecoder;
    bool ok = false;
};

AacDecoder::AacDecoder(const Bytes& audioSpecificConfig) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    state_ = std::make_unique<State>(codec);
    // FFmpeg expects extradata to be allocated with its own allocator, followed by
    // AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes; freeing the context frees the extradata too.
    state_->context->extradata = static_cast<std::uint8_t*>(av_mallocz(audioSpecificConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(audioSpecificConfig.begin(), audioSpecificConfig.end(), state_->context->extradata);
    state_->context->extradata_size = int(audioSpecificConfig.size());
    // A config that FFmpeg cannot open leaves ok() false.
    state_->ok = avcodec_open2(state_->context, codec, nullptr) >= 0;
}

AacDecoder::~AacDecoder() = default;

bool AacDecoder::ok() const { return state_->ok; }
int AacDecoder::sampleRate() const { return state_->context->sample_rate; }
int AacDecoder::channels() const { return state_->context->ch_layout.nb_channels; }

std::vector<std::vector<float>> AacDecoder::decode(ByteView packet) {
    std::vector<std::vector<float>> channels;
    if (!state_->send(packet)) return channels;
    // Returns one vector per channel holding every sample of every ready frame. A frame not in
    // planar float format only sets the number of channels.
    while (avcodec_receive_frame(state_->context, state_->frame) == 0) {
        const AVFrame* f = state_->frame;
        channels.resize(size_t(f->ch_layout.nb_channels));
        for (int c = 0; c < f->ch_layout.nb_channels && f->format == AV_SAMPLE_FMT_FLTP; ++c) {
            const auto* samples = reinterpret_cast<const float*>(f->extended_data[c]);
            channels[size_t(c)].insert(channels[size_t(c)].end(), samples, samples + f->nb_samples);
        }
        av_frame_unref(state_->frame);
    }
    return channels;
}

}  // namespace brivel::media
