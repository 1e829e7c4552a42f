#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "base/Crypto.hpp"
#include "base/Json.hpp"
#include "net/SecureChannel.hpp"
#include "support/links/ChannelEvents.hpp"
#include "support/links/Loopback.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;

// The viewer here is a separate Python program on python3-cryptography, written from the
// protocol alone: a salt order, info text or nonce layout that both of our own sides got wrong
// the same way shows up as a failed handshake or a record that does not open.
const std::filesystem::path kViewerScript =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / "python" / "viewer_peer.py";

TEST(PythonViewer, HandshakesAndExchangesRecordsWithTheHost) {
    ASSERT_TRUE(std::filesystem::exists(kViewerScript)) << kViewerScript;
    auto queue = makeThreadQueue("brivel.net");
    testing::LoopbackListener listener(queue);
    const Bytes pairingKey = crypto::randomBytes(32);
    const std::string command = "timeout 60 /usr/bin/python3 " + kViewerScript.string() +
                                " --port " + std::to_string(listener.port()) + " --psk " + toHex(pairingKey) +
                                " --pair-id viewer-py --name 'Python Viewer' --expect 3 2>&1";
    FILE* viewer = popen(command.c_str(), "r");
    ASSERT_NE(viewer, nullptr);

    const VideoFrame hostVideo{true, 77, crypto::randomBytes(50000)};
    const AudioPacket hostAudio{5, crypto::randomBytes(300)};
    testing::ChannelEvents hostEvents;

    auto link = listener.accept(30s);
    SecureChannel::Ptr host;
    if (link) {
        host = SecureChannel::make(SecureChannel::Role::host, link, queue);
        host->localHello = HostHello{2, "host-py", "Studio Mac", {}};
        host->lookupPSK = [&](const std::string& id) -> std::optional<Bytes> {
            return id == "viewer-py" ? std::optional(pairingKey) : std::nullopt;
        };
        hostEvents.attach(*host);
        // A ping is answered with a pong, a video frame and an audio packet.
        host->onPacket = [&, record = host->onPacket](const SecureChannel::Ptr& channel,
                                                      const SecureChannel::Packet& packet) {
            if (auto* message = std::get_if<ControlMessage>(&packet); message && message->is<ControlMessage::Ping>()) {
                channel->send(ControlMessage(ControlMessage::Pong{message->as<ControlMessage::Ping>()->t}));
                channel->send(hostVideo);
                channel->send(hostAudio);
            }
            record(channel, packet);
        };
        host->start();
    }

    std::string output;
    std::vector<json::Json> events;
    char line[4096];
    while (std::fgets(line, sizeof line, viewer)) {
        output += line;
        if (line[0] == '{') events.push_back(json::parse(line));
    }
    const int status = pclose(viewer);
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitCode == 77) {
        if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")
            FAIL() << "python3-cryptography is missing (scripts/setup installs it)";
        GTEST_SKIP() << "python3-cryptography is missing";
    }
    ASSERT_EQ(exitCode, 0) << output;
    ASSERT_TRUE(link) << "the Python viewer never connected\n" << output;

    // What the Python viewer saw of the host.
    ASSERT_EQ(events.size(), 5u) << output;
    EXPECT_EQ(events[0]["event"], "hostHello");
    EXPECT_EQ(events[0]["hostID"], "host-py");
    EXPECT_EQ(events[1]["counter"], 2);
    EXPECT_EQ(events[1]["message"], json::parse(R"({"pong":{"t":12.5}})"));
    EXPECT_EQ(events[2]["kind"], "video");
    EXPECT_EQ(events[2]["counter"], 3);
    EXPECT_EQ(events[2]["keyframe"], true);
    EXPECT_EQ(events[2]["pts"], 77);
    EXPECT_EQ(events[2]["sha256"], toHex(crypto::sha256(hostVideo.data)));
    EXPECT_EQ(events[3]["kind"], "audio");
    EXPECT_EQ(events[3]["pts"], 5);
    EXPECT_EQ(events[3]["sha256"], toHex(crypto::sha256(hostAudio.data)));
    EXPECT_EQ(events[4]["event"], "done");

    // What the host saw of the Python viewer, ending with its orderly close.
    ASSERT_TRUE(hostEvents.waitFor([](const auto& s) { return !s.closes.empty(); }));
    const auto state = hostEvents.snapshot();
    EXPECT_EQ(state.ready, 1);
    EXPECT_EQ(state.closes, (std::vector<std::optional<std::string>>{"Disconnected"}));
    ASSERT_EQ(state.packets.size(), 3u);
    EXPECT_EQ(std::get<ControlMessage>(state.packets[0]), ControlMessage(ControlMessage::Ping{12.5}));
    Bytes video;
    for (int i = 0; i < 10000; ++i) video.push_back(std::uint8_t((i * 13) & 0xff));
    EXPECT_EQ(std::get<VideoFrame>(state.packets[1]), (VideoFrame{true, 4242, video}));
    Bytes audio;
    for (int i = 0; i < 50; ++i) audio.insert(audio.end(), {0x21, 0x10});
    EXPECT_EQ(std::get<AudioPacket>(state.packets[2]), (AudioPacket{99, audio}));
    testing::runOn(queue, [&] {
        EXPECT_EQ(host->confirmedName(), "Python Viewer");
        EXPECT_EQ(host->recvCounter(), 8u);  // confirm 1, ping 2, video 7 after the gap, audio 8
    });
}

}  // namespace
}  // namespace brivel
