/*
 * Converts interleaved float PCM into AAC-LC packets with libavcodec. A converter opens an encoder
 * plus a resampler that turns the input rate and channel count into the encoder's planar float
 * format. push resamples into an audio FIFO and then encodes each complete packet's worth of
 * frames, queuing the packets until pull takes them. cookie returns the ES descriptor built from
 * the encoder's extradata. The converter is created only through open, and after that push and
 * pull may alternate freely.
 */
#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"

#include <deque>

#include "platform/linux/ffmpeg/EsDescriptor.hpp"
#include "platform/linux/ffmpeg/FfmpegSupport.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace brivel {

namespace {

using namespace ffmpeg;

// The largest AAC packet of one stereo frame (6144 bits per channel).
constexpr int kMaxPacketBytes = 1536;

struct ResamplerFree {
    void operator()(SwrContext* p) const { swr_free(&p); }
};

class FfmpegAacConverter final : public AacConverter {
public:
    static std::unique_ptr<FfmpegAacConverter> open(int inputRate, int inputChannels, const AacSettings& output) {
        // The constructor is private; open returns null if any setup step fails, so a caller never
        // gets a half-built converter.
        auto converter = std::unique_ptr<FfmpegAacConverter>(new FfmpegAacConverter(inputChannels));
        if (!converter->start(inputRate, output)) return nullptr;
        return converter;
    }

    bool push(const AudioBuffer& pcm) override {
        // A buffer with the wrong channel count, or an empty one, is rejected before any state
        // changes.
        if (pcm.channels != inputChannels_ || pcm.frames() == 0) return false;
        if (!resampleIntoFifo(pcm)) return false;
        return encodeWholePackets();
    }

    std::vector<Bytes> pull(std::size_t maxPackets) override {
        std::vector<Bytes> packets;
        // Packets come out oldest first; a maxPackets of zero returns an empty list.
        while (!ready_.empty() && packets.size() < maxPackets) {
            packets.push_back(std::move(ready_.front()));
            ready_.pop_front();
        }
        return packets;
    }

    Bytes cookie() const override { return cookie_; }

private:
    explicit FfmpegAacConverter(int inputChannels) : inputChannels_(inputChannels) {}

    bool start(int inputRate, const AacSettings& output) {
        if (inputRate <= 0 || inputChannels_ <= 0) return false;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return false;
        encoder_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!encoder_ || !packet_ || !frame_) return false;
        AVCodecContext* c = encoder_.get();
        c->sample_rate = output.sampleRate;
        av_channel_layout_default(&c->ch_layout, output.channels);
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->bit_rate = output.bitrate;
        c->profile = FF_PROFILE_AAC_LOW;
        c->time_base = AVRational{1, output.sampleRate};
        // The encoder's frame size must equal kFramesPerPacket, because the frame buffer and every
        // FIFO read are sized by that constant.
        if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size != AacSettings::kFramesPerPacket) return false;

        AVChannelLayout inputLayout{};
        av_channel_layout_default(&inputLayout, inputChannels_);
        SwrContext* raw = nullptr;
        const int status = swr_alloc_set_opts2(&raw, &c->ch_layout, AV_SAMPLE_FMT_FLTP, output.sampleRate, &inputLayout,
                                               AV_SAMPLE_FMT_FLT, inputRate, 0, nullptr);
        av_channel_layout_uninit(&inputLayout);
        // The context is handed to its owner before the status is checked, so a context that was
        // allocated but not initialized is still freed.
        resampler_.reset(raw);
        if (status < 0 || swr_init(resampler_.get()) < 0) return false;
        // The FIFO starts with room for four packets; av_audio_fifo_write enlarges it when more is
        // written.
        fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, output.channels, 4 * AacSettings::kFramesPerPacket));
        if (!fifo_) return false;

        frame_->nb_samples = AacSettings::kFramesPerPacket;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = output.sampleRate;
        if (av_channel_layout_copy(&frame_->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(frame_.get(), 0) < 0)
            return false;
        // When the encoder produces no extradata, the cookie stays empty.
        if (c->extradata_size > 0)
            cookie_ = aacEsDescriptor(ByteView(c->extradata, size_t(c->extradata_size)), output.bitrate, kMaxPacketBytes);
        return true;
    }

    bool resampleIntoFifo(const AudioBuffer& pcm) {
        const int inFrames = int(pcm.frames());
        // swr_get_out_samples gives an upper bound that includes samples the resampler still
        // holds. Zero means there is nothing to write yet.
        const int capacity = swr_get_out_samples(resampler_.get(), inFrames);
        if (capacity < 0) return false;
        if (capacity == 0) return true;
        const int channels = encoder_->ch_layout.nb_channels;
        planes_.assign(size_t(channels), std::vector<float>(size_t(capacity)));
        std::vector<std::uint8_t*> out;
        for (auto& plane : planes_) out.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
        const auto* in = reinterpret_cast<const std::uint8_t*>(pcm.samples.data());
        // The input is interleaved, so a single plane pointer carries every channel.
        const int converted = swr_convert(resampler_.get(), out.data(), capacity, &in, inFrames);
        if (converted < 0) return false;
        return av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out.data()), converted) == converted;
    }

    bool encodeWholePackets() {
        // Frames short of a whole packet stay in the FIFO until a later push completes the packet.
        while (av_audio_fifo_size(fifo_.get()) >= AacSettings::kFramesPerPacket) {
            if (av_frame_make_writable(frame_.get()) < 0) return false;
            if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), AacSettings::kFramesPerPacket) !=
                AacSettings::kFramesPerPacket)
                return false;
            // pts counts output frames, matching the time base of one over the sample rate.
            // Example: the third packet gets a pts of 2 × kFramesPerPacket.
            frame_->pts = samplesEncoded_;
            samplesEncoded_ += AacSettings::kFramesPerPacket;
            if (avcodec_send_frame(encoder_.get(), frame_.get()) < 0) return false;
            // The encoder may hold frames before it yields a packet, so the ready queue can lag
            // behind the frames sent to it.
            while (avcodec_receive_packet(encoder_.get(), packet_.get()) == 0) {
                ready_.emplace_back(packet_->data, packet_->data + packet_->size);
                av_packet_unref(packet_.get());
            }
        }
        return true;
    }

    int inputChannels_;
    CodecContextPtr encoder_;
    PacketPtr packet_;
    FramePtr frame_;
    std::unique_ptr<SwrContext, ResamplerFree> resampler_;
    AudioFifoPtr fifo_;
    std::vector<std::vector<float>> planes_;
    std::deque<Bytes> ready_;
    std::int64_t samplesEncoded_ = 0;
    Bytes cookie_;
};

class FfmpegAudioCompression final : public AudioCompression {
public:
    FfmpegAudioCompression() { quietLibraryLog(); }

    std::unique_ptr<AacConverter> open(int inputRate, int inputChannels, const AacSettings& output) override {
        return FfmpegAacConverter::open(inputRate, inputChannels, output);
    }
};

}  // namespace

std::shared_ptr<AudioCompression> makeFfmpegAudioCompression() { return std::make_shared<FfmpegAudioCompression>(); }

}  // namespace brivel
