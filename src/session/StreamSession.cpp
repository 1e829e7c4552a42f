/*
 * Runs one live session across several queues. The session queue drives the channel, mode and
 * timers; the capture queue drives the video encoder; the audio queue drives the audio encoder;
 * the main queue holds the clipboard, cursor timer, display observer and power hold. create builds
 * the session, then wires callbacks that hold it only weakly. start picks a display, builds the
 * first encoder and starts capture, and captureStarted spreads the remaining setup over every
 * queue. attach swaps in a new channel and numbers it, and the encoders stamp their output with
 * the number their own queue last received. end marks the session ended under sendGate_, tears
 * down on the session queue and finishes on the main queue, where onEnded is called.
 */
#include "session/StreamSession.hpp"

#include <algorithm>


namespace brivel {

namespace {

// The display a start asks for, else the main display, else the first one.
std::optional<DisplayDescription> chooseDisplay(const std::vector<DisplayDescription>& content,
                                                std::optional<std::uint32_t> requested, std::uint32_t mainID) {
    auto withID = [&](std::uint32_t id) -> std::optional<DisplayDescription> {
        auto it = std::find_if(content.begin(), content.end(), [id](const auto& d) { return d.id == id; });
        if (it == content.end()) return std::nullopt;
        return *it;
    };
    // Example: if requested display 5 is absent and main display 1 is present, display 1 is
    // chosen. With neither, the first listed is chosen, and an empty list gives none.
    if (requested)
        if (auto display = withID(*requested)) return display;
    if (auto display = withID(mainID)) return display;
    if (content.empty()) return std::nullopt;
    return content.front();
}

}  // namespace

std::shared_ptr<StreamSession> StreamSession::create(std::string pairID, ChannelPtr channel, SessionMode mode,
                                                     bool audio, QueuePtr queue, Dependencies dependencies) {
    auto session = std::make_shared<StreamSession>(Private{}, std::move(pairID), std::move(channel), mode, audio,
                                                   std::move(queue), std::move(dependencies));
    // Wired only after make_shared returns: weak_from_this is empty inside the constructor, so
    // callbacks made there could never lock the session.
    session->wireComponents();
    return session;
}

// The bit rate starts at the transport's maximum. The injector's clock reads the session queue's
// now, the same clock the cursor reporter is given.
StreamSession::StreamSession(Private, std::string pairID, ChannelPtr channel, SessionMode mode, bool audio,
                             QueuePtr queue, Dependencies dependencies)
    : pairID_(std::move(pairID)),
      viewerName_(channel->peerName()),
      queue_(std::move(queue)),
      deps_(std::move(dependencies)),
      captureQueue_(deps_.makeQueue("brivel.capture")),
      audioQueue_(deps_.makeQueue("brivel.audio")),
      channel_(channel),
      audioOn_(audio),
      mode_(mode),
      displayID_(deps_.displays->mainDisplayID()),
      bitrate_(tuning(channel->link()->kind()).maxBitrate),
      injector_(deps_.displays, deps_.input, queue_, [q = queue_] { return q->now(); }),
      focus_(FocusWatcher::create(deps_.makeQueue("brivel.focus"), deps_.accessibility)),
      video_(deps_.videoCompression, [this] { return roomForFrame(); }),
      audioEncoder_(deps_.audioCompression),
      clipboard_(ClipboardSync::create(deps_.pasteboard, deps_.mainQueue, deps_.makeQueue)) {
    // The injector targets the main display until a start picks one.
    injector_.setDisplayID(displayID_.load());
    if (deps_.cursor) {
        // The reporter is part of the session and is only called through a live session.
        cursor_ = std::make_unique<CursorReporter>(
            deps_.cursor,
            CursorReporter::Session{
                .paused = [this] { return paused_.load(); },
                .displayID = [this] { return displayID_.load(); },
                .displays = [this] { return injector_.displays(); },
                .injected = [this] { return injector_.recentInjected(); },
                .now = [q = queue_] { return q->now(); },
                .send = [this](const ControlMessage& message) {
                    sendWhileLive([&](const ChannelPtr& c) { c->send(message); });
                },
            });
    }
}

StreamSession::~StreamSession() {
    // Normally the end has let go of all this already; a session dropped without an end must not
    // leave its capture running or its timers ticking.
    if (refineTimer_) refineTimer_->cancel();
    if (statsTimer_) statsTimer_->cancel();
    if (graceWork_) graceWork_->cancel();
    if (cursorTimer_) cursorTimer_->cancel();
    focus_->stop();
    if (auto stream = stream_.exchange(nullptr)) stream->stop([] {});
}

void StreamSession::wireComponents() {
    std::weak_ptr<StreamSession> weak = weak_from_this();
    // Copies are not held back by a pause: the current channel takes them as it takes any
    // message while its link is down.
    clipboard_->onCopy = [weak](const Clip& clip) {
        if (auto self = weak.lock())
            self->sendWhileLive([&](const ChannelPtr& c) { c->send(ControlMessage{ControlMessage::Clipboard{clip}}); });
    };
    // Both encoders run on queues of their own and call back there: what comes out is for the
    // channel their queue last heard of, which may no longer be the current one.
    audioEncoder_.onConfig = [weak](const AudioConfig& config) {
        if (auto self = weak.lock())
            self->sendMedia(self->audioAttachment_,
                            [&](const ChannelPtr& c) { c->send(ControlMessage{ControlMessage::AudioConfig{config}}); });
    };
    focus_->onChange = [weak](const FocusWatcher::State& state, bool tapped) {
        if (auto self = weak.lock()) self->sendFocus(state, tapped);
    };
    audioEncoder_.onPacket = [weak](const AudioPacket& packet) {
        auto self = weak.lock();
        // Packets made while paused or with audio off are dropped instead of sent.
        if (self && !self->paused_ && self->audioOn_)
            self->sendMedia(self->audioAttachment_, [&](const ChannelPtr& c) { c->send(packet); });
    };
    video_.onOutput = [weak, queue = queue_](const std::optional<VideoConfig>& config, VideoFrame&& frame) {
        auto self = weak.lock();
        if (!self) return;
        // The attachment is read here, on the queue the encoder calls back on, so a frame keeps
        // the number that queue had when it came out. It does not take the number current when the
        // session queue runs this.
        queue->async([weak, attachment = self->videoAttachment_, config, frame = std::move(frame)]() mutable {
            if (auto self = weak.lock()) self->sendVideo(attachment, config, std::move(frame));
        });
    };
}

// --- start ---

void StreamSession::start(std::optional<std::uint32_t> displayID, StartCompletion done) {
    std::weak_ptr<StreamSession> weak = weak_from_this();
    queue_->async([weak, displayID, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        // A start after end reports no error, the same as a session that ended while its capture
        // was starting.
        if (self->ended_) {
            if (done) done(std::nullopt);
            return;
        }
        const auto content = self->deps_.displays->list();
        // mainID is 0 when the list has no main display, so only a display with id 0 would then
        // match it.
        const auto display = chooseDisplay(content, displayID, mainDisplayOf(content) ? mainDisplayOf(content)->id : 0);
        if (!display) {
            // The error goes to done, and the session stays as it was.
            if (done) done(std::string(kNoDisplayFound));
            return;
        }
        self->startCapture(*display, content, done);
    });
}

void StreamSession::startCapture(const DisplayDescription& display, const std::vector<DisplayDescription>& content,
                                 StartCompletion done) {
    // Set before capture starts, so input and any later refit already target the chosen display.
    displayID_ = display.id;
    injector_.setDisplayID(display.id);
    const PixelSize size = pixelSize(display.id, transport());
    const CaptureConfig config = makeConfig(size);

    auto stream = deps_.makeCapture();
    std::weak_ptr<StreamSession> weak = weak_from_this();
    stream->onFrame = [weak](ScreenFrame frame) {
        if (auto self = weak.lock()) self->video_.frameArrived(std::move(frame.buffer), frame.time, self->captureQueue_->now());
    };
    stream->onAudio = [weak](AudioBuffer buffer) {
        auto self = weak.lock();
        if (self && self->audioOn_ && !self->paused_) self->audioEncoder_.encode(buffer);
    };
    // A capture that stops by itself ends the session and tells the viewer, adding the capture's
    // reason after a fixed prefix.
    stream->onStop = [weak](std::string reason) {
        if (auto self = weak.lock()) self->end(std::string(endReason::kCaptureStoppedPrefix) + reason, true);
    };

    // The first encoder exists before the capture can deliver a frame.
    const int bitrate = bitrate_;
    captureQueue_->async([weak, size, bitrate, stream, config, content, chosen = display.id, done] {
        auto self = weak.lock();
        if (!self) return;
        self->video_.makeEncoder(size, bitrate);
        stream->start(config, self->captureQueue_, self->audioQueue_,
                      [weak, stream, size, audio = config.audio, content, chosen, done](std::optional<std::string> error) {
                          auto self = weak.lock();
                          if (!self) return;
                          // The result returns to the session queue. On error, done receives it
                          // and the stream is never stored.
                          self->queue_->async([self, error, stream, size, audio, content, chosen, done] {
                              if (error) {
                                  if (done) done(error);
                                  return;
                              }
                              self->captureStarted(stream, size, audio, content, chosen, done);
                          });
                      });
    });
}

void StreamSession::captureStarted(ScreenCapturePtr stream, PixelSize startSize, bool startAudio,
                                   std::vector<DisplayDescription> content, std::uint32_t chosenID, StartCompletion done) {
    if (ended_) {
        // Ended while the capture was starting: nothing of it may keep running.
        stream->stop([] {});
        captureQueue_->async([self = shared_from_this()] { self->video_.tearDown(); });
        if (done) done(std::nullopt);
        return;
    }
    stream_.set(stream);
    // Stays 0 if sendWhileLive does not run its lambda.
    std::uint64_t attachment = 0;
    sendWhileLive([&](const ChannelPtr& current) {
        sendHostInfo(current, content, chosenID);
        current->send(ControlMessage{ControlMessage::ControlState{mode_}});
        attachment = ++attachment_;
    });
    // A re-attach during the start may have changed the transport, and with it the size.
    const PixelSize size = pixelSize(displayID_, transport());
    const int bitrate = bitrate_;
    captureQueue_->async([self = shared_from_this(), size, startSize, startAudio, bitrate, attachment] {
        // The encoder is rebuilt only if the size changed since the first one was made. The
        // capture config is reapplied when either the size or the audio setting changed during the
        // start.
        if (!size.isEmpty() && size != self->video_.pixelSize()) self->video_.makeEncoder(size, bitrate);
        if ((!size.isEmpty() && size != startSize) || self->audioOn_ != startAudio) self->applyConfig(size);
        // Pictures of the start itself went to no one: the viewer knows what it sees only now.
        self->videoAttachment_ = attachment;
        self->video_.requestKeyframe();
        self->video_.resendLast(self->captureQueue_->now());
    });
    audioQueue_->async([self = shared_from_this(), attachment] { self->restartAudio(attachment); });

    // Main-queue setup and the timers run later on their own queues, and done is called before
    // either. The timers and focus watching are skipped if the session ended in between.
    deps_.mainQueue->async([self = shared_from_this()] { self->startOnMain(); });
    queue_->async([self = shared_from_this()] {
        if (self->ended_) return;
        self->startTimers();
        self->focus_->start();
        self->publish(0, 0);
    });
    if (done) done(std::nullopt);
}

void StreamSession::startOnMain() {
    // If the end reached the main queue first, no power hold, clipboard or observer is taken for
    // the ended session.
    if (endedOnMain_) return;
    wakeAndHoldDisplay();
    clipboard_->start();
    startCursorTracking();
    std::weak_ptr<StreamSession> weak = weak_from_this();
    // Display changes call refit on the session queue.
    screenObserver_ = deps_.displays->observeChanges(queue_, [weak] {
        if (auto self = weak.lock()) self->refit();
    });
}

void StreamSession::wakeAndHoldDisplay() {
    if (deps_.power) powerHold_ = deps_.power->holdDisplayAwake(std::string(kPowerHoldName));
}

void StreamSession::startCursorTracking() {
    // Does nothing without a cursor reporter, and a second call does not start a second timer.
    if (!cursor_ || cursorTimer_) return;
    std::weak_ptr<StreamSession> weak = weak_from_this();
    cursorTimer_ = deps_.mainQueue->every(CursorReporter::kInterval, [weak] {
        if (auto self = weak.lock()) self->cursor_->tick();
    });
}

// --- re-attach and loss ---

bool StreamSession::attach(ChannelPtr channel, SessionMode mode, bool audio) {
    ChannelPtr old;
    const TransportKind kind = channel->link()->kind();
    // The injector's copy of the monitors: an attach waits for no display server.
    const auto content = injector_.displays();
    std::uint64_t attachment = 0;
    {
        // The swap and the opening messages against a concurrent `end`: either this attach fails,
        // or the new channel is the one that gets `ended`, after these.
        std::lock_guard gate(sendGate_);
        // Fails only after end, and then nothing about the session changes.
        if (ended_) return false;
        old = channel_.exchange(channel);
        mode_ = mode;
        if (!content.empty()) sendHostInfo(channel, content, displayID_);
        channel->send(ControlMessage{ControlMessage::ControlState{mode}});
        // Only what the encoders make from here on goes to this channel, after the above.
        attachment = ++attachment_;
    }
    // The new channel hears the pointer's position and image even if neither changes.
    deps_.mainQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->cursor_) self->cursor_->forgetAll();
    });
    // A re-attach within the grace period cancels the pending end.
    if (graceWork_) graceWork_->cancel();
    graceWork_.reset();
    // The replaced channel is closed with a reason naming the new transport. Re-attaching the same
    // channel leaves it open.
    if (old != channel) old->close(std::string("Moved to ") + std::string(label(kind)));
    // Keys and buttons held for the old channel, or held while switching to watching only, must
    // not stay down with nobody able to release them.
    if (old != channel || mode == SessionMode::view) injector_.releaseAll();

    // Each attach restarts the rate at the new transport's maximum and unpauses the session.
    bitrate_ = tuning(kind).maxBitrate;
    paused_ = false;

    // Sized from the injector's copy, the same list the host info above used.
    const PixelSize size = pixelSize(content, displayID_, kind);
    const int bitrate = bitrate_;
    captureQueue_->async([self = shared_from_this(), size, bitrate, attachment] {
        self->videoAttachment_ = attachment;
        // A new size rebuilds the encoder and the capture config. Otherwise the existing encoder
        // only takes the new rate and a keyframe request.
        if (!size.isEmpty() && size != self->video_.pixelSize()) {
            self->video_.makeEncoder(size, bitrate);
            self->applyConfig(size);
        } else {
            self->video_.setBitrate(bitrate);
            self->video_.requestKeyframe();
        }
        self->video_.resendLast(self->captureQueue_->now());
    });

    audioQueue_->async([self = shared_from_this(), attachment] { self->restartAudio(attachment); });
    setAudio(audio);
    // The next focus check reports again, so the new channel hears the current focus even if it
    // did not change.
    focus_->resend();
    publish(0, 0);

    // A channel already closed at this point starts the grace period at once.
    if (channel->closed()) channelLost();
    return true;
}

void StreamSession::channelLost() {
    // Each loss cancels the previous grace timer, so the grace counts from the latest loss. Input
    // is released at once because no viewer can send the ups.
    if (ended_) return;
    if (graceWork_) graceWork_->cancel();
    paused_ = true;
    injector_.releaseAll();
    publish(0, 0);
    std::weak_ptr<StreamSession> weak = weak_from_this();
    // The timed end sends no Ended message, since no live channel exists to carry it.
    graceWork_ = queue_->after(kGraceSeconds, [weak] {
        if (auto self = weak.lock()) self->end(std::string(endReason::kDisconnected), false);
    });
}

// --- end ---

void StreamSession::end(const std::string& reason, bool notify) {
    {
        std::lock_guard gate(sendGate_);
        // Only the first end goes on. Sending under the gate means an attach cannot swap the
        // channel between the check and the send, so Ended reaches whichever channel is current.
        if (ended_.exchange(true)) return;
        if (notify) channel()->send(ControlMessage{ControlMessage::Ended{reason}});
    }
    queue_->async([self = shared_from_this(), reason] { self->endOnQueue(reason); });
}

void StreamSession::endOnQueue(std::string reason) {
    // Input is released before capture stops. The encoder is torn down on the capture queue, the
    // same queue that made it.
    if (graceWork_) graceWork_->cancel();
    graceWork_.reset();
    if (refineTimer_) refineTimer_->cancel();
    if (statsTimer_) statsTimer_->cancel();
    audioOn_ = false;
    injector_.releaseAll();
    focus_->stop();
    // The exchange means only one of this and the destructor stops the stream.
    if (auto stream = stream_.exchange(nullptr)) stream->stop([] {});
    captureQueue_->async([self = shared_from_this()] { self->video_.tearDown(); });
    deps_.mainQueue->async([self = shared_from_this(), reason = std::move(reason)] { self->endOnMain(reason); });
}

void StreamSession::endOnMain(std::string reason) {
    endedOnMain_ = true;
    clipboard_->stop();
    if (cursorTimer_) cursorTimer_->cancel();
    cursorTimer_.reset();
    if (screenObserver_) deps_.displays->removeObserver(*screenObserver_);
    screenObserver_.reset();
    setVirtualDisplay(nullptr);
    if (powerHold_) powerHold_->release();
    powerHold_.reset();
    // onEnded is taken out before the call, so it runs once. onSnapshot is cleared, so snapshots
    // still queued on the main queue reach no one.
    auto ended = std::exchange(onEnded, nullptr);
    onSnapshot = nullptr;
    if (ended) ended(shared_from_this(), reason);
}

// --- changes while live ---

void StreamSession::refit() {
    // Does nothing before capture has started or after end.
    if (ended_ || !stream_.get()) return;
    const std::uint32_t id = displayID_;
    const PixelSize size = pixelSize(id, transport());
    const int bitrate = bitrate_;
    captureQueue_->async([self = shared_from_this(), size, bitrate] {
        // With no encoder yet, an empty size or an unchanged size, the encoder is left as it is.
        if (!self->video_.hasEncoder() || size.isEmpty() || size == self->video_.pixelSize()) return;
        self->video_.makeEncoder(size, bitrate);
        self->applyConfig(size);
    });
    // This list comes from the display server directly. If the session ended or moved to another
    // display meanwhile, no host info is sent for the old display.
    const auto content = deps_.displays->list();
    if (content.empty() || ended_ || displayID_ != id) return;
    sendWhileLive([&](const ChannelPtr& current) { sendHostInfo(current, content, id); });
}

void StreamSession::restartAudio(std::uint64_t attachment) {
    audioAttachment_ = attachment;
    audioEncoder_.reset();  // the next packet comes after a fresh audioConfig
}

void StreamSession::setAudio(bool on) {
    // Does nothing when the setting is unchanged, so an attach that repeats the setting does not
    // reset the audio encoder.
    if (audioOn_ == on) return;
    audioOn_ = on;
    audioQueue_->async([self = shared_from_this()] { self->audioEncoder_.reset(); });
    // The capture config is reapplied at the current size, now with the new audio setting.
    captureQueue_->async([self = shared_from_this()] { self->applyConfig(self->video_.pixelSize()); });
    publish(0, 0);
}

// --- what the host and the viewer see ---

void StreamSession::publish(int fps, double mbps) {
    // State changes publish 0 for fps and mbps. The snapshot is built here and delivered on the
    // main queue, where it is dropped if the session is gone or onSnapshot was cleared.
    const ChannelPtr current = channel();
    const PixelSize size = video_.pixelSize();
    const std::uint32_t display = displayID_;
    SessionSnapshot snapshot{
        .viewerName = viewerName_,
        .transport = current->link()->kind(),
        .mode = mode_,
        .fps = fps,
        .mbps = mbps,
        .width = size.width,
        .height = size.height,
        .codec = video_.codecLabel(),
        .displayID = display,
        .connected = !paused_,
        .audio = audioOn_,
        .isVirtual = display != 0 && display == virtualID_,
    };
    deps_.mainQueue->async([weak = weak_from_this(), snapshot] {
        auto self = weak.lock();
        if (self && self->onSnapshot) self->onSnapshot(snapshot);
    });
}

void StreamSession::sendHostInfo(const ChannelPtr& channel, const std::vector<DisplayDescription>& content,
                                 std::uint32_t active) {
    channel->send(ControlMessage{ControlMessage::HostInfo{hostName(), displayList(content), active}});
}

std::vector<DisplayInfo> StreamSession::displayList(const std::vector<DisplayDescription>& content) const {
    std::vector<DisplayInfo> list;
    // A display without a name is listed as "Display", and its size is given in points.
    for (const auto& display : content)
        list.push_back({display.id, display.name.empty() ? "Display" : display.name, display.pointWidth(),
                        display.pointHeight()});
    return list;
}

std::string StreamSession::hostName() const {
    // An explicit host name wins, then a non-empty computer name, then a fixed fallback.
    if (deps_.hostName) return *deps_.hostName;
    if (deps_.computerName)
        if (auto name = deps_.computerName->localizedName(); name && !name->empty()) return *name;
    return "Mac";
}

// Follows the current channel, so sizes and rates worked out after an attach use the new
// transport.
TransportKind StreamSession::transport() const { return channel()->link()->kind(); }

}  // namespace brivel
