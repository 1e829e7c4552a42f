/*
 * Feeds PCM buffers to an AacConverter opened from the AudioCompression. A new converter is opened
 * only when the input rate or channel count changes. Packets are stamped with a running 48 kHz
 * frame count that carries across converters.
 */
#include "session/AudioEncoder.hpp"

namespace brivel {

AudioEncoder::AudioEncoder(std::shared_ptr<AudioCompression> compression) : compression_(std::move(compression)) {}

void AudioEncoder::encode(const AudioBuffer& pcm) {
    const std::uint64_t frames = pcm.frames();
    if (frames == 0 || pcm.sampleRate <= 0 || pcm.channels <= 0 || !compression_) return;
    const Format format{pcm.sampleRate, pcm.channels};
    // If open fails, the old converter and its time stay in place, and this buffer is dropped.
    if (!converter_ || inputFormat_ != format) {
        auto converter = compression_->open(format.rate, format.channels, AacSettings{kSampleRate, kChannels, kBitrate});
        if (!converter) return;
        // Folds the old converter's frames into earlierOutputFrames_ before they are counted at
        // the new rate.
        retireConverter();
        converter_ = std::move(converter);
        inputFormat_ = format;
        sentConfig_ = false;
    }
    // Taken before this buffer is counted, so it is the time of the buffer's first frame. For
    // example, 44100 frames already read at 44.1 kHz give 48000 output frames, which is 1,000,000
    // µs.
    const std::uint64_t pts = outputFrames() * 1'000'000 / kSampleRate;
    converter_->push(pcm);  // what it finished before a failure is still sent
    for (auto group = converter_->pull(kPacketsPerGroup); !group.empty(); group = converter_->pull(kPacketsPerGroup)) {
        emit(group, pts);
    }
    converterInputFrames_ += frames;
}

void AudioEncoder::reset() {
    retireConverter();
    converter_.reset();
    inputFormat_.reset();
    sentConfig_ = false;
}

std::uint64_t AudioEncoder::outputFrames() const {
    if (!inputFormat_) return earlierOutputFrames_;
    // The whole count is scaled in one division, so rounding is not added up buffer by buffer.
    return earlierOutputFrames_ + converterInputFrames_ * kSampleRate / std::uint64_t(inputFormat_->rate);
}

void AudioEncoder::retireConverter() {
    earlierOutputFrames_ = outputFrames();
    converterInputFrames_ = 0;
}

void AudioEncoder::emit(const std::vector<Bytes>& packets, std::uint64_t pts) {
    if (!sentConfig_) {
        sentConfig_ = true;
        Bytes cookie = converter_->cookie();
        if (onConfig) onConfig(AudioConfig{double(kSampleRate), kChannels, cookie.empty() ? std::nullopt : std::optional(cookie)});
    }
    for (const auto& packet : packets) {
        if (onPacket) onPacket(AudioPacket{pts, packet});
    }
}

}  // namespace brivel
