#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Locked.hpp"
#include "net/Wire.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/VideoCompression.hpp"
#include "session/RateControl.hpp"
#include "session/VideoEncoder.hpp"

namespace brivel {

// The capture-queue half of a session's video: the current encoder, the last complete screen
// picture and its re-encodes while the screen is still. Every operation runs on the capture
// queue; pixelSize() and codecLabel() may be read from any queue.
class VideoPath {
public:
    static constexpr double kRefinePeriod = 0.15;
    static constexpr double kStillness = 0.12;
    static constexpr int kRefinesPerStill = 3;

    // Whether a picture may go to the encoder now: false while paused or while the channel holds
    // more than its backlog (the gate counts such a drop itself).
    using Gate = std::function<bool()>;

    VideoPath(std::shared_ptr<VideoCompression> compression, Gate gate);

    // Called on the capture queue for every frame that comes out of the encoder.
    VideoEncoder::Output onOutput;

    // Replaces the encoder with one for the given size and rate. An empty size keeps the current
    // encoder: a display that is gone for a moment must not cost the working one.
    void makeEncoder(PixelSize size, int bitrate);
    bool hasEncoder() const { return encoder_ != nullptr; }

    // A complete picture from the capture; re-arms the still-screen refinements.
    void frameArrived(PixelBufferPtr picture, double pts, double now);
    // The refine timer: re-encodes the last picture while the screen stays still.
    void refine(double now);
    // After a re-attach: the last picture at once, without the gate, and 3 refinements to follow.
    void resendLast(double now);

    void setBitrate(int bitrate);
    // The next picture comes out as a key frame preceded by its configuration.
    void requestKeyframe();
    // Finishes the encoder and forgets the last picture.
    void tearDown();

    PixelSize pixelSize() const { return pixelSize_.get(); }
    std::string codecLabel() const { return codecLabel_.get(); }

private:
    void encodeIfRoom(const PixelBufferPtr& picture, double pts);
    void encode(const PixelBuffer& picture, double pts);

    std::shared_ptr<VideoCompression> compression_;
    Gate gate_;
    std::unique_ptr<VideoEncoder> encoder_;
    PixelBufferPtr lastPicture_;
    double lastFrameAt_ = 0;
    int refinesLeft_ = 0;
    Locked<PixelSize> pixelSize_;
    Locked<std::string> codecLabel_{std::string("HEVC")};
};

}  // namespace brivel
