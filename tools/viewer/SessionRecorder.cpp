#include "viewer/SessionRecorder.hpp"

#include <deque>
#include <utility>

#include "support/encoders/MediaDecoding.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace brivel::tools {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Codec parameters own their extradata through av_malloc, with the padding decoders read past.
void setExtradata(AVCodecParameters* parameters, ByteView bytes) {
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) throw std::bad_alloc();
    std::copy(bytes.begin(), bytes.end(), parameters->extradata);
    parameters->extradata_size = int(bytes.size());
}

}  // namespace

// The container side. Video travels as Annex B (parameter sets too): libavformat then writes the
// avcC / hvcC record and the length-prefixed samples each container wants, for H.264 and HEVC alike.
//
// Times: video in microseconds from the first recorded frame. Audio runs on a clock of its own
// (the host counts its samples from zero, and every packet of one captured buffer carries that
// buffer's time), so audio is counted in samples: it starts where the video stood when the first
// packet arrived, follows the host's times, and never overlaps the packet before it.
struct SessionRecorder::Muxer {
    static constexpr std::int64_t kAacFrameSamples = 1024;

    struct Pending {
        bool video = false;
        bool keyframe = false;
        std::int64_t time = 0;  // microseconds (video) or samples (audio) in the file
        Bytes data;
    };

    std::optional<VideoConfig> videoConfig;
    std::optional<Bytes> audioSpecificConfig;
    AudioConfig audioConfig;
    std::vector<Bytes> currentParameterSets;
    std::vector<Bytes> inBandParameterSets;  // a changed config rides on the next key frame

    std::deque<Pending> pending;
    std::optional<std::uint64_t> basePts;  // the first recorded video frame
    std::int64_t latestVideoTime = -1;
    std::optional<std::uint64_t> firstAudioPts;
    std::int64_t audioStart = 0;           // samples: the video's time when audio began
    std::int64_t nextAudioTime = 0;        // samples: the end of the last audio packet

    AVFormatContext* context = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    bool headerWritten = false;
    AVPacket* packet = av_packet_alloc();

    ~Muxer() {
        av_packet_free(&packet);
        if (context) {
            if (context->pb) avio_closep(&context->pb);
            avformat_free_context(context);
        }
    }

    int sampleRate() const { return int(audioConfig.sampleRate); }

    // The frame's time in the file; nothing when it does not come after the one before
    // (containers need rising times, and without B-frames presentation order is decoding order).
    std::optional<std::int64_t> videoTime(std::uint64_t pts) {
        if (!basePts) basePts = pts;
        if (pts < *basePts) return std::nullopt;
        const auto time = std::int64_t(pts - *basePts);
        if (time <= latestVideoTime) return std::nullopt;
        return latestVideoTime = time;
    }

    std::int64_t audioTime(std::uint64_t pts) {
        const std::int64_t rate = sampleRate();
        if (!firstAudioPts) {
            firstAudioPts = pts;
            audioStart = nextAudioTime = std::max<std::int64_t>(latestVideoTime, 0) * rate / 1000000;
        }
        const std::int64_t sinceFirst = pts >= *firstAudioPts ? std::int64_t(pts - *firstAudioPts) * rate / 1000000 : 0;
        const std::int64_t time = std::max(audioStart + sinceFirst, nextAudioTime);
        nextAudioTime = time + kAacFrameSamples;
        return time;
    }

    bool open(const std::string& path, std::string& error) {
        int status = avformat_alloc_output_context2(&context, nullptr, nullptr, path.c_str());
        if (status < 0 || !context) status = avformat_alloc_output_context2(&context, nullptr, "matroska", path.c_str());
        if (status < 0 || !context) return error = "no container for " + path, false;

        videoStream = avformat_new_stream(context, nullptr);
        AVCodecParameters* video = videoStream->codecpar;
        video->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codec_id = videoConfig->codec == VideoConfig::Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
        video->width = int(videoConfig->width);
        video->height = int(videoConfig->height);
        auto parameterSets = media::annexB(videoConfig->parameterSets, {});
        if (parameterSets) setExtradata(video, *parameterSets);
        videoStream->time_base = kMicroseconds;

        if (audioSpecificConfig) {
            audioStream = avformat_new_stream(context, nullptr);
            AVCodecParameters* audio = audioStream->codecpar;
            audio->codec_type = AVMEDIA_TYPE_AUDIO;
            audio->codec_id = AV_CODEC_ID_AAC;
            audio->sample_rate = sampleRate();
            av_channel_layout_default(&audio->ch_layout, int(audioConfig.channels));
            audio->frame_size = kAacFrameSamples;
            setExtradata(audio, *audioSpecificConfig);
            audioStream->time_base = AVRational{1, sampleRate()};
        }

        if (!(context->oformat->flags & AVFMT_NOFILE)) {
            status = avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE);
            if (status < 0) return error = "cannot write " + path + ": " + averror(status), false;
        }
        status = avformat_write_header(context, nullptr);
        if (status < 0) return error = "cannot start " + path + ": " + averror(status), false;
        headerWritten = true;
        return true;
    }

    // False only when the file can no longer be written.
    bool write(const Pending& item, SessionRecorder::Totals& totals, std::string& error) {
        AVStream* stream = item.video ? videoStream : audioStream;
        if (!stream) return ++totals.dropped, true;
        av_packet_unref(packet);
        if (av_new_packet(packet, int(item.data.size())) < 0) return error = "out of memory", false;
        std::copy(item.data.begin(), item.data.end(), packet->data);
        packet->pts = packet->dts = item.time;
        if (!item.video) packet->duration = kAacFrameSamples;
        packet->stream_index = stream->index;
        if (item.keyframe) packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet, item.video ? kMicroseconds : AVRational{1, sampleRate()}, stream->time_base);
        const int status = av_interleaved_write_frame(context, packet);
        if (status < 0) return error = "write failed: " + averror(status), false;
        if (item.video) {
            ++totals.videoFrames;
            if (item.keyframe) ++totals.keyframes;
        } else {
            ++totals.audioPackets;
        }
        return true;
    }

    bool close(std::string& error) {
        if (!headerWritten) return false;
        const int status = av_write_trailer(context);
        if (context->pb) avio_closep(&context->pb);
        headerWritten = false;
        if (status < 0) return error = "cannot finish the file: " + averror(status), false;
        return true;
    }
};

SessionRecorder::SessionRecorder(std::string path, bool expectAudio)
    : path_(std::move(path)), expectAudio_(expectAudio), muxer_(std::make_unique<Muxer>()) {}

SessionRecorder::~SessionRecorder() { finish(); }

void SessionRecorder::setVideoConfig(const VideoConfig& config) {
    if (failure_ || finished_) return;
    Muxer& m = *muxer_;
    // Until a frame is recorded the newest config describes the track; after that the track's
    // record stays, and changed parameter sets travel in the stream before the next key frame.
    if (!m.basePts) {
        m.videoConfig = config;
        m.currentParameterSets = config.parameterSets;
        return;
    }
    if (config.parameterSets != m.currentParameterSets) {
        m.currentParameterSets = config.parameterSets;
        m.inBandParameterSets = config.parameterSets;
    }
}

void SessionRecorder::setAudioConfig(const AudioConfig& config) {
    if (failure_ || finished_ || muxer_->headerWritten || muxer_->audioSpecificConfig) return;
    // AAC without its AudioSpecificConfig cannot be described to the container.
    if (!config.cookie) return;
    auto specific = media::audioSpecificConfigFromEsDescriptor(*config.cookie);
    if (!specific || config.sampleRate <= 0 || config.channels <= 0) return;
    muxer_->audioSpecificConfig = std::move(*specific);
    muxer_->audioConfig = config;
    openWhenReady(false);
}

void SessionRecorder::addVideo(const VideoFrame& frame) {
    if (failure_ || finished_) return;
    Muxer& m = *muxer_;
    // A decoder can start only at a key frame it has the parameter sets for.
    if (!m.videoConfig || (!m.basePts && !frame.keyframe)) return void(++totals_.dropped);
    std::vector<Bytes> inBand;
    if (frame.keyframe) inBand = std::exchange(m.inBandParameterSets, {});
    auto data = media::annexB(inBand, frame.data);
    if (!data) return void(++totals_.dropped);
    auto time = m.videoTime(frame.pts);
    if (!time) return void(++totals_.dropped);
    Muxer::Pending item{true, frame.keyframe, *time, std::move(*data)};
    if (!m.headerWritten) {
        m.pending.push_back(std::move(item));
        return openWhenReady(false);
    }
    std::string error;
    if (!m.write(item, totals_, error)) fail(error);
}

void SessionRecorder::addAudio(const AudioPacket& packet) {
    if (failure_ || finished_) return;
    Muxer& m = *muxer_;
    // Sound before the first picture has no place in a file that starts with that picture.
    if (!m.audioSpecificConfig || !m.basePts || packet.data.empty()) return void(++totals_.dropped);
    if (m.headerWritten && !m.audioStream) return void(++totals_.dropped);
    Muxer::Pending item{false, true, m.audioTime(packet.pts), packet.data};
    if (!m.headerWritten) return m.pending.push_back(std::move(item));
    std::string error;
    if (!m.write(item, totals_, error)) fail(error);
}

void SessionRecorder::openWhenReady(bool force) {
    Muxer& m = *muxer_;
    if (m.headerWritten || failure_ || !m.basePts) return;
    const bool waitingForAudio = expectAudio_ && !m.audioSpecificConfig;
    if (waitingForAudio && !force && double(m.latestVideoTime) / 1e6 < kHeaderWait) return;
    std::string error;
    if (!m.open(path_, error)) return fail(error);
    while (!m.pending.empty()) {
        Muxer::Pending item = std::move(m.pending.front());
        m.pending.pop_front();
        if (!m.write(item, totals_, error)) return fail(error);
    }
}

void SessionRecorder::fail(std::string reason) {
    failure_ = std::move(reason);
    muxer_->pending.clear();
}

bool SessionRecorder::finish() {
    if (finished_) return !failure_ && totals_.videoFrames > 0;
    if (!failure_) openWhenReady(true);
    finished_ = true;
    std::string error;
    const bool closed = muxer_->close(error);
    if (!error.empty() && !failure_) failure_ = error;
    muxer_.reset();
    return closed && !failure_ && totals_.videoFrames > 0;
}

}  // namespace brivel::tools
