// A viewer that re-attaches while the screen and the sound stream: the encoders work on queues
// of their own, and what they made for the channel before must never reach the new one ahead of
// its configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "session/MediaOrder.hpp"
#include "session/SessionHarness.hpp"
#include "support/links/ChannelEvents.hpp"
#include "support/links/QueueWaits.hpp"

namespace brivel::sessiontest {
namespace {

using namespace std::chrono_literals;

AudioBuffer sound(std::size_t frames, double time) {
    AudioBuffer buffer;
    buffer.samples.assign(frames * 2, 0.25f);
    buffer.time = time;
    return buffer;
}

bool gotMedia(const std::vector<SecureChannel::Packet>& packets) {
    bool key = false, audio = false;
    for (const auto& packet : packets) {
        if (const auto* frame = std::get_if<VideoFrame>(&packet)) key = key || frame->keyframe;
        audio = audio || std::holds_alternative<AudioPacket>(packet);
    }
    return key && audio;
}

// The two ways the encoders' queues run behind a re-attach, played out in one order on the
// virtual clock.
struct Race {
    const char* name;
    std::function<void(SessionHarness&, const StreamSessionPtr&, const Viewer&)> play;
};

TEST(StreamSessionReattachTest, WhatTheEncodersMadeForTheChannelBeforeNeverReachesTheNewOne) {
    const Race races[] = {
        {"a picture encoded before the swap is sent after it",
         [](SessionHarness& h, const StreamSessionPtr& session, const Viewer& usb) {
             h.capture->deliverFrame(SessionHarness::picture(1920, 1080), h.clock->now());
             h.net->async([session, usb] { session->attach(usb.host, SessionMode::control, true); });
             h.run();
         }},
        {"sound encoded after the swap, before its queue hears of it",
         [](SessionHarness& h, const StreamSessionPtr& session, const Viewer& usb) {
             h.net->async([session, usb] { session->attach(usb.host, SessionMode::control, true); });
             h.capture->deliverAudio(sound(1024, h.clock->now()));
             h.run();
         }},
    };
    for (const auto& race : races) {
        SCOPED_TRACE(race.name);
        SessionHarness h;
        auto wifi = h.connect(TransportKind::lan);
        auto session = h.startSession(wifi, SessionMode::control, true);
        h.deliver();
        h.capture->deliverAudio(sound(1024, h.clock->now()));
        h.run();
        ASSERT_TRUE(gotMedia(*wifi.received));

        auto usb = h.connect(TransportKind::usb);
        race.play(h, session, usb);
        h.deliver();
        h.capture->deliverAudio(sound(1024, h.clock->now()));
        h.run();

        EXPECT_EQ(outOfOrder(*usb.received), std::nullopt);
        EXPECT_TRUE(gotMedia(*usb.received)) << "the new channel streams";
        EXPECT_EQ(outOfOrder(*wifi.received), std::nullopt);
    }
}

// The same on real threads, many times over: the capture and the sound keep coming from a thread
// of their own while a viewer re-attaches over one new loopback channel after another.
TEST(StreamSessionReattachThreadsTest, EveryChannelGetsItsConfigurationBeforeAnyMedia) {
    constexpr int kReattaches = 60;
    constexpr auto kPatience = 20s;
    const Bytes key(32, 0x33);
    auto main = makeThreadQueue("main");
    auto net = makeThreadQueue("brivel.net");
    auto viewerQueue = makeThreadQueue("viewer");
    auto capture = std::make_shared<test::FakeScreenCapture>();

    std::vector<QueuePtr> sessionQueues;  // filled on the main queue while the session is made
    StreamSession::Dependencies deps;
    deps.mainQueue = main;
    deps.makeQueue = [&sessionQueues](std::string label) {
        sessionQueues.push_back(makeThreadQueue(std::move(label)));
        return sessionQueues.back();
    };
    deps.displays = std::make_shared<test::FakeDisplays>(
        std::vector<DisplayDescription>{{1, "Main", Rect{0, 0, 640, 360}, true}});
    deps.makeCapture = [capture] { return capture; };
    deps.videoCompression = std::make_shared<fake::FakeVideoCompression>();
    deps.audioCompression = std::make_shared<fake::FakeAudioCompression>();
    deps.input = std::make_shared<test::FakeInputBackend>();
    deps.power = std::make_shared<test::FakeDisplayPower>();
    deps.hostName = "Studio";

    // One loopback channel per connection of the viewer, both ends ready.
    std::vector<std::unique_ptr<testing::ChannelEvents>> hostEvents, viewerEvents;
    std::vector<SecureChannel::Ptr> hosts, viewers;
    auto connect = [&](TransportKind kind) -> SecureChannel::Ptr {
        auto [hostLink, viewerLink] = testing::MemoryLink::makePair(kind);
        auto host = SecureChannel::make(SecureChannel::Role::host, hostLink, net);
        auto viewer = SecureChannel::make(SecureChannel::Role::viewer, viewerLink, viewerQueue);
        testing::playTestPair(*host, key);
        testing::playTestPair(*viewer, key);
        hostEvents.push_back(std::make_unique<testing::ChannelEvents>());
        viewerEvents.push_back(std::make_unique<testing::ChannelEvents>());
        hostEvents.back()->attach(*host);
        viewerEvents.back()->attach(*viewer);
        hosts.push_back(host);
        viewers.push_back(viewer);
        host->start();
        viewer->start();
        EXPECT_TRUE(hostEvents.back()->waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
        EXPECT_TRUE(viewerEvents.back()->waitFor([](const auto& s) { return s.ready == 1; }, kPatience));
        return host;
    };
    auto streamsTo = [&](std::size_t index) {
        return viewerEvents[index]->waitFor([](const auto& s) { return gotMedia(s.packets); }, kPatience);
    };

    auto first = connect(TransportKind::lan);
    testing::Recorder<std::optional<std::optional<std::string>>> started;
    testing::Recorder<int> endings;
    StreamSessionPtr session;
    testing::runOn(main, [&] {
        session = StreamSession::create("viewer-1", first, SessionMode::control, true, net, deps);
        session->onEnded = [&endings](const StreamSessionPtr&, const std::string&) { endings.update([](int& n) { ++n; }); };
        session->start(std::nullopt, [&started](std::optional<std::string> error) {
            started.update([&](auto& result) { result = error; });
        });
    });
    ASSERT_TRUE(started.waitFor([](const auto& result) { return result.has_value(); }, kPatience));
    ASSERT_EQ(*started.snapshot(), std::nullopt);

    // The queues the session made for itself, taken on the main queue that made them.
    std::vector<QueuePtr> encoders;
    testing::runOn(main, [&] { encoders = sessionQueues; });
    std::atomic<bool> streaming{true};
    std::thread source([&] {
        auto picture = std::make_shared<PixelBuffer>(640, 360);
        double time = 0;
        while (streaming) {
            capture->deliverFrame(picture, time);
            capture->deliverAudio(sound(480, time));
            time += 0.01;
            // A steady source, not a flood: the next picture once the session's queues and the
            // network queue have handled this one.
            for (const auto& queue : encoders) testing::drain(*queue, kPatience);
            testing::drain(*net, kPatience);
        }
    });
    ASSERT_TRUE(streamsTo(0));

    std::atomic<int> refused{0};
    const TransportKind kinds[] = {TransportKind::usb, TransportKind::relay, TransportKind::lan};
    for (int i = 1; i <= kReattaches; ++i) {
        auto channel = connect(kinds[i % 3]);
        const SessionMode mode = i % 2 ? SessionMode::view : SessionMode::control;
        net->async([session, channel, mode, &refused] {
            if (!session->attach(channel, mode, true)) ++refused;
        });
        // Every other channel streams before the next one takes over; the rest are replaced at once.
        if (i % 2 == 0) {
            EXPECT_TRUE(streamsTo(std::size_t(i))) << "channel " << i;
        }
    }
    ASSERT_TRUE(streamsTo(viewers.size() - 1));

    streaming = false;
    source.join();
    session->end("Test over", false);
    ASSERT_TRUE(endings.waitFor([](int n) { return n == 1; }, kPatience));
    for (const auto& channel : hosts) channel->close("Test over");
    for (const auto& queue : {net, main, viewerQueue}) ASSERT_TRUE(testing::drain(*queue, kPatience));
    for (const auto& queue : sessionQueues) ASSERT_TRUE(testing::drain(*queue, kPatience));
    ASSERT_TRUE(testing::drain(*net, kPatience));
    ASSERT_TRUE(testing::drain(*viewerQueue, kPatience));

    EXPECT_EQ(refused.load(), 0);
    for (std::size_t i = 0; i < viewerEvents.size(); ++i) {
        const auto packets = viewerEvents[i]->snapshot().packets;
        EXPECT_EQ(outOfOrder(packets), std::nullopt) << "channel " << i << " of " << viewerEvents.size();
    }
}

}  // namespace
}  // namespace brivel::sessiontest
