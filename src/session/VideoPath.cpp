/*
 * Holds the capture-queue side of a session's video. makeEncoder swaps in a VideoEncoder sized to
 * the capture and relays its frames through onOutput. frameArrived keeps each picture and encodes
 * it if the gate allows. refine, driven by a timer, re-encodes that same kept picture once the
 * screen has been still, and resendLast pushes it again past the gate. lastPicture_, lastFrameAt_
 * and refinesLeft_ are shared by these paths, which is why they all run on the one capture queue.
 */
#include "session/VideoPath.hpp"

namespace brivel {

VideoPath::VideoPath(std::shared_ptr<VideoCompression> compression, Gate gate)
    : compression_(std::move(compression)), gate_(std::move(gate)) {}

void VideoPath::makeEncoder(PixelSize size, int bitrate) {
    if (size.isEmpty()) return;
    encoder_.reset();  // the old session finishes its pending pictures as it goes
    pixelSize_.set(size);
    // Fixed at 60 frames per second; create tries HEVC first and falls back to H.264 only if HEVC
    // does not open.
    encoder_ = VideoEncoder::create(compression_, size.width, size.height, bitrate, 60,
                                    {VideoConfig::Codec::hevc, VideoConfig::Codec::h264});
    if (encoder_) {
        // Captures this without a guard; encoder_ is a member, so it is destroyed before this is.
        encoder_->onOutput = [this](const std::optional<VideoConfig>& config, VideoFrame&& frame) {
            if (onOutput) onOutput(config, std::move(frame));
        };
    }
    // The label says H.264 only when an encoder actually opened with it.
    const bool h264 = encoder_ && encoder_->codec() == VideoConfig::Codec::h264;
    codecLabel_.set(h264 ? "H.264" : "HEVC");
    // A picture of the old size can never be re-encoded by the new encoder.
    if (lastPicture_ && (lastPicture_->width() != size.width || lastPicture_->height() != size.height))
        lastPicture_.reset();
}

void VideoPath::frameArrived(PixelBufferPtr picture, double pts, double now) {
    if (!picture) return;
    lastPicture_ = std::move(picture);
    lastFrameAt_ = now;
    // Each new picture grants a fresh budget of kRefinesPerStill re-encodes.
    refinesLeft_ = kRefinesPerStill;
    encodeIfRoom(lastPicture_, pts);
}

void VideoPath::refine(double now) {
    // For example, with a frame at 10.00 and a tick at 10.15, the gap of 0.15 exceeds 0.12, so it
    // encodes and leaves 2. After three such ticks nothing more is sent until the next frame.
    if (refinesLeft_ < 1 || !lastPicture_ || now - lastFrameAt_ <= kStillness) return;
    --refinesLeft_;
    encodeIfRoom(lastPicture_, now);
}

void VideoPath::resendLast(double now) {
    if (!lastPicture_) return;
    refinesLeft_ = kRefinesPerStill;
    // Skips the gate, so the picture goes out even while the channel is backlogged.
    if (encoder_) encode(*lastPicture_, now);
}

void VideoPath::encodeIfRoom(const PixelBufferPtr& picture, double pts) {
    if (!gate_()) return;
    if (encoder_) encode(*picture, pts);
}

void VideoPath::encode(const PixelBuffer& picture, double pts) {
    // Frames captured before a resize may still arrive; they belong to no encoder now.
    if (picture.width() != encoder_->width() || picture.height() != encoder_->height()) return;
    encoder_->encode(picture, pts);
}

void VideoPath::setBitrate(int bitrate) {
    if (encoder_) encoder_->setBitrate(bitrate);
}

void VideoPath::requestKeyframe() {
    if (encoder_) encoder_->requestKeyframe();
}

void VideoPath::tearDown() {
    encoder_.reset();
    lastPicture_.reset();
}

}  // namespace brivel
