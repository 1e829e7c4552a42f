// A whole session on real threads: the X server's screen captured, encoded by x264, sealed by a
// real host channel and opened by a viewer channel, then ended from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "net/SecureChannel.hpp"
#include "platform/Services.hpp"
#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"
#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "session/StreamSession.hpp"
#include "support/desktop/FakeInputBackend.hpp"
#include "support/desktop/FakeScreenCapture.hpp"
#include "support/encoders/MediaDecoding.hpp"
#include "support/links/MemoryLink.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;

// What the viewer and the host saw, written from the queues and awaited by the test.
struct Seen {
    // Guards every field below; waitFor and record take it, and the read helpers expect the caller
    // to hold it.
    std::mutex mutex;
    std::condition_variable changed;
    // Every packet the viewer channel delivered, in arrival order.
    std::vector<SecureChannel::Packet> atViewer;
    // Counts onReady calls from both channels; 2 means host and viewer finished their handshake.
    int ready = 0;
    // The outer optional says whether the start callback has come; the inner one holds its failure
    // text, empty on success.
    std::optional<std::optional<std::string>> started;
    // Every reason passed to onEnded.
    std::vector<std::string> endings;

    // Waits on `changed` until the predicate holds, checking it under the lock; returns false when
    // `limit` passes first.
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(*this); });
    }
    // Applies the change under the lock and notifies after releasing it, so woken waiters can take
    // the lock at once.
    template <class Change>
    void record(Change change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
    // Walks packets in order, remembering the latest Video configuration, and returns the first
    // frame that arrives after some configuration; frames before any configuration are skipped.
    std::optional<std::pair<VideoConfig, VideoFrame>> firstPicture() const {
        std::optional<VideoConfig> config;
        for (const auto& packet : atViewer) {
            if (auto message = std::get_if<ControlMessage>(&packet))
                if (auto video = message->as<M::Video>()) config = video->config;
            if (auto frame = std::get_if<VideoFrame>(&packet); frame && config) return std::pair(*config, *frame);
        }
        return std::nullopt;
    }
    // Counts Ended control messages among everything the viewer received.
    size_t endedMessages() const {
        size_t count = 0;
        for (const auto& packet : atViewer)
            if (auto message = std::get_if<ControlMessage>(&packet)) count += message->is<M::Ended>() ? 1 : 0;
        return count;
    }
};

// Waits until every task the queue holds now has run.
bool drain(const QueuePtr& queue) { return testing::drain(*queue, 20s); }

TEST(StreamSessionLiveTest, CapturesEncodesAndEndsAcrossRealQueues) {
    BRIVEL_REQUIRE_X();
    std::string error;
    auto displays = X11Displays::create(error);
    ASSERT_TRUE(displays) << error;

    auto main = makeThreadQueue("main");
    auto net = makeThreadQueue("brivel.net");
    auto seen = std::make_shared<Seen>();

    const Bytes key(32, 7);
    auto [hostLink, viewerLink] = testing::MemoryLink::makePair(TransportKind::lan);
    auto host = SecureChannel::make(SecureChannel::Role::host, hostLink, net);
    host->localHello = HostHello{2, "host-1", "Studio", {}};
    // Both ends return the same key for whatever name is asked, so the handshake can complete.
    host->lookupPSK = [key](const std::string&) -> std::optional<Bytes> { return key; };
    auto viewer = SecureChannel::make(SecureChannel::Role::viewer, viewerLink, net);
    viewer->localViewerHello = ViewerHello{2, "phone-1", "Pocket", {}};
    viewer->lookupPSK = [key](const std::string&) -> std::optional<Bytes> { return key; };
    auto countReady = [seen](const SecureChannel::Ptr&) { seen->record([](Seen& s) { ++s.ready; }); };
    host->onReady = countReady;
    viewer->onReady = countReady;
    viewer->onPacket = [seen](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
        seen->record([&](Seen& s) { s.atViewer.push_back(packet); });
    };
    host->start();
    viewer->start();
    // The session is built only once both channels are ready.
    ASSERT_TRUE(seen->waitFor([](Seen& s) { return s.ready == 2; }));

    StreamSession::Dependencies deps;
    deps.mainQueue = main;
    std::vector<QueuePtr> sessionQueues;
    // Keeps every queue the session makes, so the test can drain each one at the end and drop them
    // only after the session is gone.
    deps.makeQueue = [&sessionQueues](std::string label) {
        sessionQueues.push_back(makeThreadQueue(std::move(label)));
        return sessionQueues.back();
    };
    deps.displays = displays;
    deps.makeCapture = [] { return std::make_shared<X11ScreenCapture>(); };
    deps.videoCompression = makeFfmpegVideoCompression(FfmpegVideoOptions{});
    deps.audioCompression = makeFfmpegAudioCompression();
    deps.input = std::make_shared<test::FakeInputBackend>();
    auto power = std::make_shared<test::FakeDisplayPower>();
    deps.power = power;
    deps.hostName = "Studio";

    std::promise<StreamSessionPtr> made;
    // The session is created and started on the main queue; the promise hands it back to the test
    // thread.
    main->async([&] {
        auto session = StreamSession::create("phone-1", host, SessionMode::view, false, net, deps);
        session->onEnded = [seen](const StreamSessionPtr&, const std::string& reason) {
            seen->record([&](Seen& s) { s.endings.push_back(reason); });
        };
        session->start(std::nullopt, [seen](std::optional<std::string> failure) {
            seen->record([&](Seen& s) { s.started = failure; });
        });
        made.set_value(session);
    });
    auto session = made.get_future().get();
    ASSERT_TRUE(seen->waitFor([](Seen& s) { return s.started.has_value(); }));
    // A non-empty inner optional is a start failure, and its text is printed.
    ASSERT_FALSE(*seen->started) << **seen->started;

    ASSERT_TRUE(seen->waitFor([](Seen& s) { return s.firstPicture().has_value(); })) << "no video reached the viewer";
    std::pair<VideoConfig, VideoFrame> picture;
    // Read through record so the lock is held while the net queue may still be appending packets.
    seen->record([&](Seen& s) { picture = *s.firstPicture(); });
    EXPECT_EQ(picture.first.codec, VideoConfig::Codec::h264);
    EXPECT_TRUE(picture.second.keyframe);
    const auto pictures = media::decodeAlone("h264", picture.first.parameterSets, picture.second.data);
    ASSERT_TRUE(pictures);
    ASSERT_EQ(pictures->size(), 1u);
    const auto main1 = displays->mainDisplay();
    ASSERT_TRUE(main1);
    // Expected width is the main display's pixel width capped at 2560 and rounded down to even:
    // 3841 gives 2560, 1367 gives 1366.
    EXPECT_EQ(pictures->at(0).width, std::min(main1->pixelWidth(), 2560) & ~1);

    // Two ends from two threads at once: one `ended`, one onEnded, everything let go.
    net->async([session] { session->end("Ended on the Mac", true); });
    session->end("Signed out of Mirrova", true);
    ASSERT_TRUE(seen->waitFor([](Seen& s) { return !s.endings.empty() && s.endedMessages() >= 1; }));
    // Every display power hold taken by the session must be released.
    ASSERT_TRUE(seen->waitFor([&](Seen&) { return power->released() == power->held(); }));
    seen->record([](Seen& s) {
        EXPECT_EQ(s.endings.size(), 1u);
        EXPECT_EQ(s.endedMessages(), 1u);
    });
    // The session held display power exactly once.
    EXPECT_EQ(power->held(), 1);

    // The session's last work has run everywhere: it, its channel and its queues go here.
    for (const auto& queue : {net, main}) ASSERT_TRUE(drain(queue));
    for (const auto& queue : sessionQueues) ASSERT_TRUE(drain(queue));
    ASSERT_TRUE(drain(main));
    // Once all queued work has run, the test's pointer is the only owner left.
    EXPECT_EQ(session.use_count(), 1);
    session.reset();
    sessionQueues.clear();
    // The host channel is closed last and the net queue drained so its closing work runs before
    // the test returns.
    host->close(std::nullopt);
    ASSERT_TRUE(drain(net));
}

}  // namespace
}  // namespace brivel
