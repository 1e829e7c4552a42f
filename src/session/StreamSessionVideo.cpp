// The video path of a session: capture size and configuration, the backlog gate, sending the
// encoder's output, and the once-a-second rate control.
#include "session/StreamSession.hpp"

namespace brivel {

PixelSize StreamSession::pixelSize(std::uint32_t displayID, TransportKind kind) const {
    return pixelSize(deps_.displays->list(), displayID, kind);
}

PixelSize StreamSession::pixelSize(const std::vector<DisplayDescription>& content, std::uint32_t displayID,
                                   TransportKind kind) {
    for (const auto& display : content)
        if (display.id == displayID) return capturePixelSize(display.pixelWidth(), display.pixelHeight(), kind);
    return {};
}

CaptureConfig StreamSession::makeConfig(PixelSize size) const {
    return CaptureConfig{displayID_, size.width, size.height, audioOn_};
}

void StreamSession::applyConfig(PixelSize size) {
    // An empty size would ask the capture for the display's full size behind the encoder's back.
    if (size.isEmpty()) return;
    if (auto stream = stream_.get()) stream->update(makeConfig(size), [](std::optional<std::string>) {});
}

bool StreamSession::roomForFrame() {
    if (paused_) return false;
    const ChannelPtr current = channel();
    if (std::int64_t(current->pendingBytes()) > tuning(current->link()->kind()).dropBacklog) {
        ++framesDropped_;
        return false;
    }
    return true;
}

void StreamSession::sendVideo(std::uint64_t attachment, const std::optional<VideoConfig>& config,
                              VideoFrame&& frame) {
    // A frame still on its way when the session ended would follow the viewer's `ended`.
    if (paused_) return;
    // A channel's pictures begin with their configuration and a key frame: nothing before
    // could be decoded.
    if (videoBegun_ != attachment && !(frame.keyframe && config)) return;
    const auto size = std::int64_t(frame.data.size());
    const bool sent = sendMedia(attachment, [&](const ChannelPtr& current) {
        if (config) current->send(ControlMessage{ControlMessage::Video{*config}});
        current->send(std::move(frame));
    });
    if (!sent) return;
    videoBegun_ = attachment;
    bytesSent_ += size;
    ++framesSent_;
}

void StreamSession::startTimers() {
    std::weak_ptr<StreamSession> weak = weak_from_this();
    refineTimer_ = captureQueue_->every(VideoPath::kRefinePeriod, [weak] {
        if (auto self = weak.lock()) self->video_.refine(self->captureQueue_->now());
    });
    statsTimer_ = queue_->every(rate::kStatisticsPeriod, [weak] {
        if (auto self = weak.lock()) self->statisticsTick();
    });
}

void StreamSession::statisticsTick() {
    const std::int64_t sent = framesSent_.exchange(0);
    const std::int64_t dropped = framesDropped_.exchange(0);
    const std::int64_t bytes = bytesSent_.exchange(0);
    const ChannelPtr current = channel();
    if (auto next = nextBitrate(bitrate_, dropped, std::int64_t(current->pendingBytes()), current->link()->kind())) {
        bitrate_ = *next;
        captureQueue_->async([self = shared_from_this(), rate = *next] { self->video_.setBitrate(rate); });
    }
    publish(int(sent), double(bytes) * 8 / 1'000'000);
}

void StreamSession::requestKeyframe() {
    captureQueue_->async([self = shared_from_this()] { self->video_.requestKeyframe(); });
}

}  // namespace brivel
