/*
 * Builds StreamSessions against fakes of the desktop services and encoders, plus a pair of real
 * secure channels joined by an in-memory link. Every queue shares one virtual clock, so run and
 * advance drive all of them together. connect creates a host channel and a viewer channel, lets
 * them exchange their opening, and records what the viewer receives. create and startSession build
 * sessions on the host end and collect their snapshots, endings and start result. The harness
 * keeps every channel and session it made and ends them in its destructor.
 */
#pragma once

// A stream session wired to fakes of every desktop service and to a real host channel whose
// viewer end is a real viewer-role channel, all on manual queues sharing one virtual clock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ManualQueue.hpp"
#include "net/SecureChannel.hpp"
#include "session/StreamSession.hpp"
#include "support/desktop/FakeAccessibility.hpp"
#include "support/desktop/FakeCursorSource.hpp"
#include "support/desktop/FakeDisplays.hpp"
#include "support/desktop/FakeInputBackend.hpp"
#include "support/desktop/FakePasteboard.hpp"
#include "support/desktop/FakeScreenCapture.hpp"
#include "support/encoders/FakeAudioCompression.hpp"
#include "support/encoders/FakeVideoCompression.hpp"
#include "support/links/MemoryLink.hpp"

namespace brivel::sessiontest {

// One viewer connection: the host's channel, the viewer's channel and what reached the viewer.
struct Viewer {
    // The two ends of the in-memory link, one for each channel.
    std::shared_ptr<testing::MemoryLink> hostLink, viewerLink;
    SecureChannel::Ptr host, viewer;
    // Shared with the viewer's onPacket lambda, so every copy of Viewer sees packets that are
    // still arriving.
    std::shared_ptr<std::vector<SecureChannel::Packet>> received = std::make_shared<std::vector<SecureChannel::Packet>>();
    // Stays empty until the host channel closes. It then holds the close reason, which may itself
    // be none.
    std::shared_ptr<std::optional<std::optional<std::string>>> hostClosed =
        std::make_shared<std::optional<std::optional<std::string>>>();

    // Returns the control messages that convert to Kind, in arrival order, and skips all other
    // packets.
    template <class Kind>
    std::vector<Kind> messages() const {
        std::vector<Kind> out;
        for (const auto& packet : *received)
            if (auto message = std::get_if<ControlMessage>(&packet))
                if (auto kind = message->as<Kind>()) out.push_back(*kind);
        return out;
    }
    std::vector<VideoFrame> frames() const {
        std::vector<VideoFrame> out;
        for (const auto& packet : *received)
            if (auto frame = std::get_if<VideoFrame>(&packet)) out.push_back(*frame);
        return out;
    }
    // Kind names of the control messages and "frame" for video frames, in arrival order.
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& packet : *received) {
            if (auto message = std::get_if<ControlMessage>(&packet)) out.emplace_back(message->kindName());
            if (std::holds_alternative<VideoFrame>(packet)) out.emplace_back("frame");
        }
        return out;
    }
};

class SessionHarness {
public:
    // One clock sits under main, net and every queue the session makes, so virtual time moves for
    // all of them together.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main", clock);
    std::shared_ptr<ManualQueue> net = std::make_shared<ManualQueue>("brivel.net", clock);
    // Labels of the queues the session asked for, in order.
    std::vector<std::string> madeQueues;

    std::shared_ptr<test::FakeDisplays> displays = test::FakeDisplays::single();
    std::shared_ptr<test::FakeScreenCapture> capture = std::make_shared<test::FakeScreenCapture>();
    std::shared_ptr<fake::FakeVideoCompression> video = std::make_shared<fake::FakeVideoCompression>();
    // The same fake, seen through the interface type that Dependencies takes.
    std::shared_ptr<VideoCompression> videoCompression = video;
    std::shared_ptr<fake::FakeAudioCompression> audio = std::make_shared<fake::FakeAudioCompression>();
    std::shared_ptr<test::FakeInputBackend> input = std::make_shared<test::FakeInputBackend>();
    std::shared_ptr<test::FakeDisplayPower> power = std::make_shared<test::FakeDisplayPower>();
    std::shared_ptr<test::FakeAccessibility> accessibility = std::make_shared<test::FakeAccessibility>();
    // Off unless a test looks at text focus: its reports would interleave every other sequence.
    bool watchFocus = false;
    // When set, the sessions take the host's name from it instead of being given "Studio".
    ComputerNamePtr computerName;
    std::shared_ptr<test::FakePasteboard> pasteboard = std::make_shared<test::FakePasteboard>();
    // None unless a test sets one before it creates the session: no cursor reports then.
    std::shared_ptr<test::FakeCursorSource> cursor;

    // Every onSnapshot report from the sessions created here, in order.
    std::vector<SessionSnapshot> snapshots;
    // End reasons delivered through onEnded.
    std::vector<std::string> endings;
    // Empty until a start callback fires. It then holds the reported error, which is none on
    // success.
    std::optional<std::optional<std::string>> startResult;

    // Sessions and started channels hold themselves until they end: end them all, so nothing
    // outlives the test.
    ~SessionHarness() {
        // Sessions and then channels are ended, after which 11 virtual seconds run, so timed work
        // set off by the endings runs while the fakes still exist.
        for (auto& session : sessions) session->end("Test over", false);
        for (auto& channel : channels) channel->close("Test over");
        clock->advance(11);
    }

    // Drains the work queued on every queue that shares the clock.
    void run() { clock->runUntilIdle(); }
    void advance(double seconds) { clock->advance(seconds); }

    // Both ends answer every key lookup with the same 32 bytes, so each end finds a key whatever
    // ID it is asked for.
    Viewer connect(TransportKind kind, std::string name = "Pocket") {
        static const Bytes key(32, 0x42);
        Viewer v;
        std::tie(v.hostLink, v.viewerLink) = testing::MemoryLink::makePair(kind);
        v.host = SecureChannel::make(SecureChannel::Role::host, v.hostLink, net);
        v.host->localHello = HostHello{2, "host-1", "Studio", {}};
        v.host->lookupPSK = [](const std::string&) -> std::optional<Bytes> { return key; };
        // onClose writes the reason through the shared pointer, so the Viewer copy that is
        // returned still sees it.
        v.host->onClose = [closed = v.hostClosed](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
            *closed = reason;
        };
        v.viewer = SecureChannel::make(SecureChannel::Role::viewer, v.viewerLink, net);
        v.viewer->localViewerHello = ViewerHello{2, "phone-1", name, {}};
        v.viewer->lookupPSK = [](const std::string&) -> std::optional<Bytes> { return key; };
        v.viewer->onPacket = [received = v.received](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
            received->push_back(packet);
        };
        // Both channels are started and kept for the destructor, then the queues run so their
        // opening exchange completes before the test goes on.
        v.host->start();
        v.viewer->start();
        channels.push_back(v.host);
        channels.push_back(v.viewer);
        run();
        return v;
    }

    StreamSession::Dependencies dependencies() {
        StreamSession::Dependencies d;
        d.mainQueue = main;
        // Each queue the session asks for shares the clock and has its label recorded.
        d.makeQueue = [this](std::string label) -> QueuePtr {
            madeQueues.push_back(label);
            return std::make_shared<ManualQueue>(label, clock);
        };
        d.displays = displays;
        // Every call hands back the same fake capture, so tests can drive whichever capture the
        // session made.
        d.makeCapture = [capture = capture] { return capture; };
        d.videoCompression = videoCompression;
        d.audioCompression = audio;
        d.input = input;
        d.power = power;
        d.cursor = cursor;
        // Left out unless watchFocus is set, so no focus reports join the message sequences.
        if (watchFocus) d.accessibility = accessibility;
        d.computerName = computerName;
        // The fixed name is given only when no computerName source is set.
        if (!computerName) d.hostName = "Studio";
        d.pasteboard = pasteboard;
        return d;
    }

    StreamSessionPtr create(const Viewer& v, SessionMode mode = SessionMode::control, bool withAudio = false) {
        // Bound to the host end of the viewer's channel under the viewer ID "phone-1". It is kept
        // in sessions so the destructor ends it.
        auto session = StreamSession::create("phone-1", v.host, mode, withAudio, net, dependencies());
        session->onSnapshot = [this](const SessionSnapshot& s) { snapshots.push_back(s); };
        session->onEnded = [this](const StreamSessionPtr&, const std::string& reason) { endings.push_back(reason); };
        sessions.push_back(session);
        return session;
    }

    StreamSessionPtr startSession(const Viewer& v, SessionMode mode = SessionMode::control, bool withAudio = false,
                                  std::optional<std::uint32_t> displayID = std::nullopt) {
        auto session = create(v, mode, withAudio);
        // The start callback's error, or none, goes to startResult. The queues then run before the
        // session is returned.
        session->start(displayID, [this](std::optional<std::string> error) { startResult = error; });
        run();
        return session;
    }

    // Runs `task` on the session queue, as the host controller does.
    template <class Task>
    void onNet(Task task) {
        // Queued on net and then drained, so the task and all work it sets off finish before onNet
        // returns.
        net->async(std::move(task));
        run();
    }

    // A grey NV12 picture of the given size.
    static PixelBufferPtr picture(int width, int height) {
        // Luma rows are filled with 120 and height / 2 chroma rows with 128, each row across its
        // full stride. A 1920 by 1080 picture fills 1080 luma rows and 540 chroma rows.
        auto p = std::make_shared<PixelBuffer>(width, height);
        std::fill(p->luma(), p->luma() + size_t(p->lumaStride()) * height, std::uint8_t(120));
        std::fill(p->chroma(), p->chroma() + size_t(p->chromaStride()) * (height / 2), std::uint8_t(128));
        return p;
    }
    void deliver(int width = 1920, int height = 1080) {
        // The frame is stamped with the shared clock's time, and the queues then run so the
        // session handles it.
        capture->deliverFrame(picture(width, height), clock->now());
        run();
    }
    // Number of encode calls that the fake video compression has recorded.
    size_t encodes() const { return video->encodes.size(); }

private:
    // Kept so that the destructor can close and end them.
    std::vector<SecureChannel::Ptr> channels;
    std::vector<StreamSessionPtr> sessions;
};

}  // namespace brivel::sessiontest
