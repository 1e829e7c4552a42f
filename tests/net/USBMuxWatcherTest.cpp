/*
 * Drives the usbmuxd watcher against a fake daemon on a ManualQueue, covering how listen events
 * turn into device lists, which devices get a Connect, and the timing of every retry. Each test
 * waits for the watcher's listen request, makes the daemon act, then pumps the queue or advances
 * its clock and checks the recorded device lists, links and daemon stats. onLink keeps each link,
 * starts it on the test queue and takes the daemon's end of its tunnel so tests can write from the
 * device side. TearDown closes the links through the queue, runs it idle, then closes those device
 * ends.
 */
#include "net/USBMuxWatcher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/ManualQueue.hpp"
#include "support/links/LinkEvents.hpp"
#include "support/links/QueueWaits.hpp"
#include "support/usbmux/FakeUsbmuxd.hpp"

namespace brivel {
namespace {

using Device = USBMuxWatcher::Device;
using test::FakeUsbmuxd;
using testing::pumpUntil;

// The default blocking runner, which runs the work on the calling thread.
void inlineRunner(std::function<void()> work) { work(); }

// The watcher on a virtual clock; its blocking Connect runs inline, so an attempt that a timer
// fires has finished (link handed out or retry scheduled) by the time advance() returns.
class USBMuxWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { startWatcher(daemon->path()); }

    void TearDown() override {
        // The closes are posted to the links' own queue and run by runUntilIdle before the raw
        // device ends are closed.
        for (auto& link : links) queue->async([link] { link->close(); });
        queue->runUntilIdle();
        for (int fd : deviceEnds) ::close(fd);
    }

    // Each call replaces watcher; tests that need another path or runner reset the old one first.
    // A null runner means inlineRunner.
    void startWatcher(const std::string& path, USBMuxWatcher::BlockingRunner runner = nullptr) {
        watcher = USBMuxWatcher::make({.socketPath = path,
                                       .queue = queue,
                                       .runBlocking = runner ? runner : inlineRunner});
        watcher->onDevicesChanged = [this](std::vector<Device> list) {
            // Sorting by id keeps the comparisons independent of the order in which the watcher
            // lists devices.
            std::sort(list.begin(), list.end(), [](const Device& a, const Device& b) { return a.id < b.id; });
            deviceLists.push_back(list);
        };
        watcher->onLink = [this](std::shared_ptr<FDLink> link, Device device) {
            links.push_back(link);
            linkDevices.push_back(device);
            link->start(queue);
            // Waits up to 5 seconds for the tunnel's daemon end and records nothing if none comes.
            if (auto end = daemon->takeTunnel(std::chrono::seconds(5))) deviceEnds.push_back(*end);
        };
        watcher->start();
    }

    // Running the queue first lets the watcher's start work go out. The function then blocks on
    // the daemon's stats; after a reconnect, tests pass 2 for requests.
    bool waitListening(int requests = 1) {
        queue->runUntilIdle();
        return daemon->waitUntil([&](const auto& s) { return s.listenRequests >= requests && s.listenConnectionsOpen >= 1; });
    }
    // Never matches on an empty history, even when count is 0.
    bool pumpUntilDevices(std::size_t count) {
        return pumpUntil(*queue, [&] { return !deviceLists.empty() && deviceLists.back().size() == count; });
    }
    // Counts every Connect the daemon received, failed ones included.
    std::size_t connects() const { return daemon->stats().connects.size(); }

    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.usbmux");
    std::unique_ptr<FakeUsbmuxd> daemon = std::make_unique<FakeUsbmuxd>();
    std::shared_ptr<USBMuxWatcher> watcher;
    std::vector<std::vector<Device>> deviceLists;
    std::vector<std::shared_ptr<FDLink>> links;
    std::vector<Device> linkDevices;
    std::vector<int> deviceEnds;
    testing::LinkEvents events;  // outlives the links, which TearDown closes
};

TEST_F(USBMuxWatcherTest, AnAttachedDeviceIsListedAndGetsATunnel) {
    ASSERT_TRUE(waitListening());
    daemon->attach(3, "serial-3");
    ASSERT_TRUE(pumpUntil(*queue, [&] { return links.size() == 1; }));
    EXPECT_EQ(deviceLists.back(), (std::vector<Device>{{3, "serial-3"}}));
    EXPECT_EQ(linkDevices[0], (Device{3, "serial-3"}));
    EXPECT_EQ(links[0]->kind(), TransportKind::usb);

    const auto connect = daemon->stats().connects.at(0);
    EXPECT_EQ(connect.deviceID, 3);
    EXPECT_EQ(connect.portNumber, 1466) << "port 47621 with its bytes swapped";
    EXPECT_EQ(connect.progName, "Brivel");
    EXPECT_EQ(connect.clientVersion, "brivel-1");

    // The tunnel is a raw pipe to the device.
    events.attach(*links[0]);
    // Bytes written on the device end arrive unchanged as the link's data.
    ASSERT_EQ(::send(deviceEnds.at(0), "hello", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return events.snapshot().data.size() == 5; }));
    EXPECT_EQ(stringOf(events.snapshot().data), "hello");
}

TEST_F(USBMuxWatcherTest, SerialDefaultsAndNetworkDevicesAreIgnored) {
    ASSERT_TRUE(waitListening());
    daemon->attach(8, std::nullopt, "Network");
    daemon->attach(4, std::nullopt);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return links.size() == 1; }));
    // Only one list is reported: the attach marked as network produced no list change. Device 4,
    // which has no serial, appears with the default serial and is the only device connected.
    EXPECT_EQ(deviceLists, (std::vector<std::vector<Device>>{{{4, "iPhone"}}}));
    EXPECT_EQ(connects(), 1u);
    EXPECT_EQ(daemon->stats().connects[0].deviceID, 4);
}

TEST_F(USBMuxWatcherTest, SplitAndCoalescedEventsAreAllHandled) {
    ASSERT_TRUE(waitListening());
    daemon->splitNextEvent();
    daemon->attach(1, "one");
    ASSERT_TRUE(pumpUntilDevices(1));
    daemon->coalesceNextEvents(3);
    daemon->attach(2, "two");
    daemon->attach(5, "five");
    daemon->detach(1);
    ASSERT_TRUE(pumpUntilDevices(2));
    EXPECT_EQ(deviceLists.back(), (std::vector<Device>{{2, "two"}, {5, "five"}}));
    // Four lists in total: {1}, then one per coalesced event, giving {1,2}, {1,2,5} and {2,5}.
    EXPECT_EQ(deviceLists.size(), 4u);
}

TEST_F(USBMuxWatcherTest, GarbageOnTheListenConnectionIsSkipped) {
    ASSERT_TRUE(waitListening());
    // A payload that is not a dictionary must not stop the next attach from being listed.
    daemon->sendNonDictionaryPayload();
    daemon->attach(1, "one");
    ASSERT_TRUE(pumpUntilDevices(1));
    // A huge length must not be waited for or allocated: it throws the buffer away.
    daemon->sendMalformedLength(0xfffffff0u);
    // An event read together with the bad header is thrown away with it; later ones are parsed.
    bool listed = false;
    // Device 2 is attached again, up to 5 times with 500 ms each, because the first attach may be
    // discarded together with the bad header.
    for (int attempt = 0; attempt < 5 && !listed; ++attempt) {
        daemon->attach(2, "two");
        listed = pumpUntil(*queue, [&] { return deviceLists.back().size() == 2; }, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(listed);
}

TEST_F(USBMuxWatcherTest, ASecondAttachStartsNoSecondConnect) {
    ASSERT_TRUE(waitListening());
    daemon->attach(6, "first");
    ASSERT_TRUE(pumpUntil(*queue, [&] { return links.size() == 1; }));
    daemon->attach(6, "renamed");
    ASSERT_TRUE(pumpUntil(*queue, [&] { return deviceLists.size() == 2; }));
    EXPECT_EQ(deviceLists.back(), (std::vector<Device>{{6, "renamed"}}));
    // Five virtual seconds let any pending timer fire, and still no second Connect happens.
    queue->advance(5);
    EXPECT_EQ(connects(), 1u);
    EXPECT_EQ(links.size(), 1u);
}

TEST_F(USBMuxWatcherTest, QuickTunnelDeathsBackOffAndALongLivedTunnelResets) {
    ASSERT_TRUE(waitListening());
    daemon->attach(9);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return links.size() == 1; }));
    // Each call lets the latest link live for lifetime, closes it, sees no new link 0.01 s before
    // expectedWait and sees one exactly at it. Three 1-second lives in a row give waits of 0.5,
    // 0.5, 1 and then 2 seconds. After a 5-second life the wait returns to 0.5, and the initial
    // Connect plus 6 retries makes 7 Connects.
    const auto endAfter = [&](double lifetime, double expectedWait) {
        SCOPED_TRACE(::testing::Message() << "lifetime " << lifetime << " wait " << expectedWait);
        const auto count = links.size();
        queue->advance(lifetime);
        links.back()->close();
        queue->advance(expectedWait - 0.01);
        EXPECT_EQ(links.size(), count);
        queue->advance(0.01);
        EXPECT_EQ(links.size(), count + 1);
    };
    endAfter(1, 0.5);
    endAfter(1, 0.5);
    endAfter(1, 1);
    endAfter(1, 2);
    endAfter(5, 0.5);
    endAfter(1, 0.5);
    EXPECT_EQ(connects(), 7u);
}

TEST(USBMuxWatcherRetryTest, WaitsGrowFromTheThirdQuickDeathUpToTenSeconds) {
    const std::vector<std::pair<int, double>> table{{0, 0.5}, {1, 0.5}, {2, 0.5}, {3, 1},  {4, 2},
                                                    {5, 4},   {6, 8},   {7, 10},  {8, 10}, {40, 10}};
    // Waits stay at 0.5 for up to 2 quick deaths and then double, giving 1, 2, 4 and 8 for 3
    // through 6. From 7 on, the doubled value is capped at 10.
    for (auto [quickDeaths, wait] : table) EXPECT_DOUBLE_EQ(USBMuxWatcher::retryDelay(quickDeaths), wait) << quickDeaths;
}

TEST_F(USBMuxWatcherTest, AFailedOrSilentConnectIsRetriedAfterHalfASecond) {
    ASSERT_TRUE(waitListening());
    // A nonzero connect result counts as a failure; the retry comes exactly at 0.5 s.
    daemon->setConnectResult(3);
    daemon->attach(2);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return connects() == 1; }));
    queue->advance(0.49);
    EXPECT_EQ(connects(), 1u);
    queue->advance(0.01);
    EXPECT_EQ(connects(), 2u);
    EXPECT_TRUE(links.empty());

    // A reply later than 2 seconds counts as a failure too.
    daemon->setConnectResult(0);
    daemon->setConnectReplyDelay(std::chrono::milliseconds(2500));
    queue->advance(0.5);
    EXPECT_EQ(connects(), 3u);
    EXPECT_TRUE(links.empty());
    daemon->setConnectReplyDelay(std::chrono::milliseconds(0));
    queue->advance(0.5);
    // With no delay, the next 0.5-second retry succeeds.
    EXPECT_EQ(links.size(), 1u);
}

TEST_F(USBMuxWatcherTest, ALostDaemonEmptiesTheListAtOnceAndReconnectsAfterTwoSeconds) {
    ASSERT_TRUE(waitListening());
    daemon->attach(1);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return links.size() == 1; }));
    events.attach(*links[0]);

    daemon->dropListenConnections();
    // The device list empties as soon as the listen connection drops, with no need to advance
    // time.
    ASSERT_TRUE(pumpUntilDevices(0));
    // The second listen request comes exactly 2 seconds later, not at 1.99.
    queue->advance(1.99);
    EXPECT_EQ(daemon->stats().listenRequests, 1);
    queue->advance(0.01);
    ASSERT_TRUE(waitListening(2));

    // The open tunnel keeps working.
    ASSERT_EQ(::send(deviceEnds.at(0), "still", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return events.snapshot().data.size() == 5; }));
    EXPECT_TRUE(events.snapshot().closes.empty());
}

TEST_F(USBMuxWatcherTest, NoDaemonIsRetriedEveryThreeSeconds) {
    const auto path = daemon->path() + ".later";
    watcher.reset();
    startWatcher(path);
    // The first attempt finds no daemon at path.
    queue->runUntilIdle();
    queue->advance(0.5);
    FakeUsbmuxd later(path);  // there from 0.5 s on: a retry any sooner than 3 s would find it
    // The total virtual time is now 2.99 s; the 200 ms real wait gives a too-early retry time to
    // show up.
    queue->advance(2.49);
    EXPECT_FALSE(later.waitUntil([](const auto& s) { return s.listenRequests > 0; }, std::chrono::milliseconds(200)))
        << "retried before three seconds";
    queue->advance(0.01);
    EXPECT_TRUE(later.waitUntil([](const auto& s) { return s.listenRequests == 1; }));
    // Removes the socket path the later daemon used.
    std::filesystem::remove(path);
}

TEST_F(USBMuxWatcherTest, ATunnelForADeviceDetachedMeanwhileIsClosed) {
    std::vector<std::function<void()>> held;
    watcher.reset();
    // This runner holds each Connect instead of running it, so the test decides when it finishes.
    startWatcher(daemon->path(), [&](std::function<void()> work) { held.push_back(std::move(work)); });
    ASSERT_TRUE(waitListening());
    daemon->attach(7);
    ASSERT_TRUE(pumpUntil(*queue, [&] { return held.size() == 1; }));
    daemon->detach(7);
    ASSERT_TRUE(pumpUntilDevices(0));
    held[0]();  // the Connect finishes only now
    queue->runUntilIdle();
    // The device was detached before its Connect finished, so onLink never ran and the watcher
    // closed the tunnel itself.
    EXPECT_TRUE(links.empty());
    auto end = daemon->takeTunnel();
    ASSERT_TRUE(end);
    char byte;
    // recv returning 0 means an orderly close from the watcher's end.
    EXPECT_EQ(::recv(*end, &byte, 1, 0), 0) << "the host closed its end";
    ::close(*end);
}

}  // namespace
}  // namespace brivel
