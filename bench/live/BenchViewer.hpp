#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Queue.hpp"
#include "viewer/PixelWatch.hpp"
#include "viewer/ViewerPeer.hpp"

namespace brivel::bench {

// The signed-in viewer device of the dev stack, as its environment file gives it.
struct ViewerCredentials {
    std::string accountOrigin;
    std::string token;
    std::string deviceID;
    std::string privateKey;  // Base64 of 32 bytes
    std::string hostID;
};

// The viewer's end of one session, over the LAN or through a relay, in the benchmark's process:
// it decodes every frame as a
// viewer app would, watches the colour at one point of the picture, and counts what arrives.
// Everything it learns is stamped on CLOCK_MONOTONIC on the viewer's queue as it happens, so
// the benchmark thread can read it without racing the decoder.
class BenchViewer {
public:
    struct Change {
        double decodedAt = 0;  // monotonic seconds, when the frame showing it was decoded
        double arrivedAt = 0;  // when that frame reached the viewer, before its decode
        // When the host grabbed the picture: its time stamp, on the same monotonic clock as the
        // host runs on this machine.
        double capturedAt = 0;
        tools::PixelColour colour;
    };

    // Where the viewer reaches the host: its LAN listener's port on loopback, or the base URL of
    // a relay (ws:// or wss://), where the room is the one of the pairing key with the host.
    struct Lan {
        std::uint16_t port = 0;
    };
    struct Relay {
        std::string baseURL;
    };
    using Route = std::variant<Lan, Relay>;

    // Connects to the host and asks for a view-mode session without sound; the viewer, or why
    // it could not.
    static std::variant<std::unique_ptr<BenchViewer>, std::string> connect(const ViewerCredentials& credentials,
                                                                        const Route& route, double watchX,
                                                                        double watchY);

    ~BenchViewer();  // stops the session when still live
    BenchViewer(const BenchViewer&) = delete;
    BenchViewer& operator=(const BenchViewer&) = delete;

    // Waits until a frame was decoded or the channel closed; false on timeout or close.
    bool waitForPicture(double timeoutSeconds);
    // Waits until more than `seen` colour changes were seen; the latest one.
    std::optional<Change> waitForChange(std::int64_t seen, double timeoutSeconds);

    std::int64_t framesReceived() const;
    // Bytes of encoded video received so far (the frames' payloads).
    std::int64_t videoBytesReceived() const;
    std::int64_t changesSeen() const;
    std::string videoFormat() const;  // e.g. "h264 1920x1080", empty before the first config
    // Seconds each received frame took to decode, since the last call.
    std::vector<double> takeDecodeTimes();
    // The channel's reason once it closed (empty text for an orderly end).
    std::optional<std::string> closedReason() const;

    // Sends stop, lets it reach the host and closes the channel.
    void stop();

private:
    struct State;
    BenchViewer(QueuePtr queue, std::shared_ptr<State> state);
    void drainQueue();

    QueuePtr queue_;
    std::shared_ptr<State> state_;
    std::shared_ptr<tools::ViewerPeer> peer_;
    bool stopped_ = false;
};

}  // namespace brivel::bench
