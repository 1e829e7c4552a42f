// The live host out of file descriptors: what it already holds keeps working. Run in a child
// process, since it takes every descriptor the process may open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "LiveHost.hpp"
#include "LiveViewer.hpp"
#include "TonePlayer.hpp"
#include "account/AccountSnapshot.hpp"
#include "support/process/ChildProcess.hpp"
#include "support/process/DescriptorHog.hpp"
#include "platform/Services.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"
#include "viewer/ViewerLinks.hpp"

namespace brivel::e2e {
namespace {

using M = ControlMessage;
using testing::DescriptorHog;


TEST(LiveDescriptorTest, OutOfDescriptorsSessionsStreamTheListenerStaysAndTheAccountIsSaved) {
    BRIVEL_REQUIRE_X();
    BRIVEL_REQUIRE_PULSE();
    BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_KEYRING", "The test keyring");
    if (testing::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer cannot check calls without descriptors";
    EXPECT_TRUE(testing::runInChild("LiveDescriptorChild.DISABLED_OutOfDescriptors", {}));
}

TEST(LiveDescriptorChild, DISABLED_OutOfDescriptors) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    auto keychain = std::make_shared<SecretKeychain>();
    ASSERT_TRUE(keychain->remove(Keychain::snapshotItem));
    TonePlayer tone(1000, 0.5f);  // sound keeps the session's packets coming
    ASSERT_TRUE(tone.started());
    auto host = std::make_unique<LiveHost>();
    host->keychain = keychain;
    const auto failure = host->start();
    ASSERT_FALSE(failure) << *failure;
    const auto key = host->viewerPairingKey();
    ASSERT_TRUE(key);
    ASSERT_TRUE(host->waitFor([](const HostState& s) { return s.lanReady && s.lanPort; }));
    const auto port = *host->state().lanPort;

    LiveViewer viewer(host->viewer().deviceID, *key, M::Start{SessionMode::view, std::nullopt, TransportKind::lan, true});
    const auto connected = viewer.connect(tools::connectLan(viewer.queue(), "127.0.0.1", port));
    ASSERT_FALSE(connected) << *connected;
    ASSERT_TRUE(viewer.waitFor([](const ViewerLog& log) { return log.audioPackets() > 0; }));
    // A second viewer's link, made while descriptors last; it connects once they have run out.
    LiveViewer waiting(host->viewer().deviceID, *key, M::Start{SessionMode::view, std::nullopt, TransportKind::lan, false});
    const auto snapshot = host->onMain([&] { return host->store()->snapshot(); });
    ASSERT_TRUE(snapshot);
    // A connection made while the listener has no descriptor to take it: its socket exists first.
    const int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(early, 0);

    DescriptorHog hog;
    ASSERT_TRUE(DescriptorHog::exhausted());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::size_t before = viewer.log().audioPackets();
    EXPECT_TRUE(viewer.waitFor([&](const ViewerLog& log) { return log.audioPackets() >= before + 50; }))
        << "the session stopped streaming";
    // The account's snapshot is saved as after every refresh; the keychain needs no new descriptor.
    // A changed one, which only a save made now can have put there.
    AccountSnapshot changed = *snapshot;
    changed.user.name = "Saved while out of descriptors";
    ASSERT_NE(changed, *snapshot);
    host->onMain([&] { host->store()->set(changed); });
    keychain->finishWrites();
    const auto saved = keychain->load(Keychain::snapshotItem);
    ASSERT_TRUE(saved.isFound());
    EXPECT_EQ(AccountSnapshot::decodeText(stringOf(saved.data)), changed);
    EXPECT_TRUE(host->state().lanReady);

    // Descriptors come back: the listener takes the next viewer on its port.
    hog.release();
    const auto second = waiting.connect(tools::connectLan(waiting.queue(), "127.0.0.1", port));
    EXPECT_FALSE(second) << *second;
    EXPECT_TRUE(waiting.waitFor([](const ViewerLog& log) { return log.ready.has_value(); }));
    EXPECT_EQ(host->state().lanPort, port);
    EXPECT_FALSE(viewer.log().closed) << "the first viewer's session ended";
    ::close(early);
    EXPECT_TRUE(host->stop());
    keychain->remove(Keychain::snapshotItem);
}

}  // namespace
}  // namespace brivel::e2e
