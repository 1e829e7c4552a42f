#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Locked.hpp"
#include "base/Queue.hpp"
#include "net/ControlMessage.hpp"
#include "net/SecureChannel.hpp"
#include "platform/Accessibility.hpp"
#include "platform/AudioCompression.hpp"
#include "platform/ComputerName.hpp"
#include "platform/CursorSource.hpp"
#include "platform/DisplayPower.hpp"
#include "platform/Displays.hpp"
#include "platform/InputBackend.hpp"
#include "platform/Pasteboard.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/VideoCompression.hpp"
#include "session/AudioEncoder.hpp"
#include "session/CursorReporter.hpp"
#include "session/FocusWatcher.hpp"
#include "session/ClipboardSync.hpp"
#include "session/InputInjector.hpp"
#include "session/RateControl.hpp"
#include "session/SessionSnapshot.hpp"
#include "session/VideoPath.hpp"
#include "session/VirtualDisplay.hpp"

namespace brivel {

// Why a session ended. Texts the viewer or the Mac's user may read.
namespace endReason {
inline constexpr std::string_view kEndedOnIPhone = "Ended on iPhone";
inline constexpr std::string_view kDisconnected = "iPhone disconnected";
inline constexpr std::string_view kCaptureStoppedPrefix = "Screen capture stopped: ";
inline constexpr std::string_view kEndedOnMac = "Ended on the Mac";
inline constexpr std::string_view kSignedOut = "Signed out of Mirrova";
inline constexpr std::string_view kStartFailedPrefix = "The Mac couldn’t capture its screen: ";
}  // namespace endReason

// One live session between this computer and one viewer: the capture of one display, the video
// and audio encoders, the viewer's input, and what the host shows of it.
//
// Queues: every public call except end() runs on the session queue (the host's "brivel.net");
// capture and video encoding run on "brivel.capture", sound on "brivel.audio", the power hold,
// onSnapshot and onEnded on the main queue.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
    using ChannelPtr = std::shared_ptr<SecureChannel>;

    struct Dependencies {
        QueuePtr mainQueue;
        // Makes the session's own serial queues ("brivel.capture", "brivel.audio").
        std::function<QueuePtr(std::string label)> makeQueue;
        std::shared_ptr<Displays> displays;
        std::function<ScreenCapturePtr()> makeCapture;
        std::shared_ptr<VideoCompression> videoCompression;
        std::shared_ptr<AudioCompression> audioCompression;
        std::shared_ptr<InputBackend> input;
        std::shared_ptr<DisplayPower> power;
        // The pointer the viewer is told about; none: no cursor reports.
        std::shared_ptr<CursorSource> cursor;
        // Where the keyboard focus is; none reads as no text field ever focused.
        AccessibilityPtr accessibility;
        // The desktop's clipboard; none where there is no clipboard (copies then go nowhere).
        std::shared_ptr<Pasteboard> pasteboard;
        // The name the viewer sees: `hostName` when given, else the computer's name, else "Mac".
        ComputerNamePtr computerName;
        std::optional<std::string> hostName;
    };

    static constexpr double kGraceSeconds = 10.0;
    static constexpr int kFramesPerSecond = 60;
    static constexpr std::string_view kPowerHoldName = "Mirrova session";
    static constexpr std::string_view kNoDisplayFound = "No display found";
    // An extra display is looked for this many times more after its creation, this far apart.
    static constexpr int kDisplayWaitAttempts = 10;
    static constexpr double kDisplayWaitPeriod = 0.4;
    static constexpr std::string_view kExtraDisplaySuffix = " (Mirrova)";
    static constexpr std::string_view kDisplayRefusedPrefix = "This Mac couldn't add a display for ";
    static constexpr std::string_view kDisplayNotUp = "The new display didn't come up. Try again.";

    // Builds the session on the main queue; nothing starts until start().
    static std::shared_ptr<StreamSession> create(std::string pairID, ChannelPtr channel, SessionMode mode, bool audio,
                                                 QueuePtr queue, Dependencies dependencies);
    ~StreamSession();

    // Set by the host on the main queue before start(); both are called on the main queue.
    std::function<void(const SessionSnapshot&)> onSnapshot;
    // Called once, after the session has let go of capture, input and power.
    std::function<void(const std::shared_ptr<StreamSession>&, const std::string& reason)> onEnded;

    // Chooses the display (the requested one, else the main one, else the first), starts the
    // capture and tells the viewer what it sees. `done` runs on the session queue with an error
    // text when the capture could not start; the host then ends the session with
    // kStartFailedPrefix and that text. An end during the start stops the capture and is no error.
    using StartCompletion = std::function<void(std::optional<std::string> error)>;
    void start(std::optional<std::uint32_t> displayID, StartCompletion done);

    // A new channel of the same viewer takes over. False when the session has already ended: the
    // host must create a new one. Session queue.
    bool attach(ChannelPtr channel, SessionMode mode, bool audio);
    // A control message from the viewer (or the host's own mode switch). Session queue.
    void handle(const ControlMessage& message);
    // The current channel closed: the session pauses and ends 10 s later unless a channel of the
    // viewer re-attaches. Session queue.
    void channelLost();
    // Ends the session from any queue; only the first call counts. With `notify` the viewer is
    // sent `ended`, handed to the channel before this returns, so a close the caller makes next
    // reaches the viewer after it.
    void end(const std::string& reason, bool notify);

    const std::string& pairID() const { return pairID_; }
    const std::string& viewerName() const { return viewerName_; }
    // The current channel; any queue.
    ChannelPtr channel() const { return channel_.get(); }
    bool hasEnded() const { return ended_.load(); }

    // The modifiers of the paste key for the focused element, exposed for its table of cases.
    static std::uint64_t pasteFlags(const std::optional<FocusedElement>& focused);

private:
    struct Private {};

public:
    StreamSession(Private, std::string pairID, ChannelPtr channel, SessionMode mode, bool audio, QueuePtr queue,
                  Dependencies dependencies);

private:
    // Lifecycle (StreamSession.cpp).
    void wireComponents();
    void startCapture(const DisplayDescription& display, const std::vector<DisplayDescription>& content,
                      StartCompletion done);
    void captureStarted(ScreenCapturePtr stream, PixelSize startSize, bool startAudio,
                        std::vector<DisplayDescription> content, std::uint32_t chosenID, StartCompletion done);
    void startOnMain();
    void endOnQueue(std::string reason);
    void endOnMain(std::string reason);
    void wakeAndHoldDisplay();
    void startCursorTracking();
    void refit();
    void setAudio(bool on);
    // Audio queue: sound from now on is for `attachment`, starting with its configuration.
    void restartAudio(std::uint64_t attachment);
    void publish(int fps, double mbps);
    void sendHostInfo(const ChannelPtr& channel, const std::vector<DisplayDescription>& content, std::uint32_t active);
    std::vector<DisplayInfo> displayList(const std::vector<DisplayDescription>& content) const;
    std::string hostName() const;

    // Video path and rate control (StreamSessionVideo.cpp).
    PixelSize pixelSize(std::uint32_t displayID, TransportKind kind) const;
    static PixelSize pixelSize(const std::vector<DisplayDescription>& content, std::uint32_t displayID,
                               TransportKind kind);
    CaptureConfig makeConfig(PixelSize size) const;
    void applyConfig(PixelSize size);
    bool roomForFrame();
    void sendVideo(std::uint64_t attachment, const std::optional<VideoConfig>& config, VideoFrame&& frame);
    void startTimers();
    void statisticsTick();
    void requestKeyframe();

    // Control messages (StreamSessionControl.cpp).
    void keyStroke(std::uint16_t code, std::uint64_t flags);
    void pasteClip(const Clip& clip);
    void switchDisplay(std::uint32_t id);
    void displaySwitched(std::uint32_t id, std::vector<DisplayDescription> content);
    void sendFocus(const FocusWatcher::State& state, bool tapped);

    // Extra display (StreamSessionDisplay.cpp).
    void extendDisplay(std::int64_t width, std::int64_t height, std::int64_t scale, double ppi);
    void extendDisplayOnMain(std::int64_t width, std::int64_t height, std::int64_t scale, double ppi);
    void waitForDisplay(std::uint32_t id, int attempts);
    void setVirtualDisplay(std::unique_ptr<VirtualDisplay> display);

    TransportKind transport() const;

    // Hands messages to the current channel unless the session has ended, never interleaved with
    // `end` handing over `ended`: nothing can follow the viewer's `ended`, and a channel attached
    // at the moment of the end is the one that receives it. Any queue.
    template <class Send>
    bool sendWhileLive(Send&& send) {
        std::lock_guard gate(sendGate_);
        if (ended_) return false;
        send(channel_.get());
        return true;
    }
    // The same for media encoded for `attachment`: nothing when another channel (or the same one
    // anew) has been introduced since, or none yet. Encoders still hold media for the channel
    // before when a new one takes over; the new one must not get them ahead of its configuration.
    template <class Send>
    bool sendMedia(std::uint64_t attachment, Send&& send) {
        std::lock_guard gate(sendGate_);
        if (ended_ || attachment == 0 || attachment != attachment_) return false;
        send(channel_.get());
        return true;
    }

    const std::string pairID_;
    const std::string viewerName_;
    const QueuePtr queue_;
    const Dependencies deps_;
    const QueuePtr captureQueue_;
    const QueuePtr audioQueue_;

    // Read across queues.
    std::recursive_mutex sendGate_;  // `ended_` turning true, channel swaps, and the sends they order
    Locked<ChannelPtr> channel_;
    Locked<ScreenCapturePtr> stream_;
    // Counts the channels introduced with hostInfo and controlState, the current one last; 0 until
    // the first. Changes under sendGate_, after the introduction has been handed to the channel.
    std::atomic<std::uint64_t> attachment_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> audioOn_{false};
    std::atomic<SessionMode> mode_;
    std::atomic<std::uint32_t> displayID_{0};
    std::atomic<int> bitrate_;
    std::atomic<std::uint32_t> virtualID_{0};  // the extra display made for this viewer, 0 for none
    // Counters since the last statistics tick. A drop is counted on the capture queue while the
    // tick resets on the session queue: one atomic step each, so neither loses the other.
    std::atomic<std::int64_t> framesSent_{0}, framesDropped_{0}, bytesSent_{0};

    // Session queue.
    InputInjector injector_;
    std::optional<Cancelable> graceWork_;
    std::optional<Cancelable> statsTimer_;
    std::optional<Cancelable> refineTimer_;  // fires on the capture queue
    std::uint64_t videoBegun_ = 0;           // the attachment whose video began with a key frame

    // Its own queue ("brivel.focus"); public calls from any queue.
    const FocusWatcherPtr focus_;

    // Capture queue.
    VideoPath video_;
    std::uint64_t videoAttachment_ = 0;  // what the encoder's output is for

    // Audio queue.
    AudioEncoder audioEncoder_;
    std::uint64_t audioAttachment_ = 0;

    // Main queue.
    bool endedOnMain_ = false;
    const ClipboardSyncPtr clipboard_;
    std::unique_ptr<CursorReporter> cursor_;  // none without a cursor source
    std::optional<Cancelable> cursorTimer_;
    std::unique_ptr<PowerHold> powerHold_;
    std::optional<Displays::ObserverID> screenObserver_;
    std::unique_ptr<VirtualDisplay> virtualDisplay_;  // its id is also in virtualID_
};

using StreamSessionPtr = std::shared_ptr<StreamSession>;

}  // namespace brivel
