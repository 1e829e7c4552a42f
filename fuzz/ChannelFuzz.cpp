// Arbitrary deliveries to a host channel in each stage of its life: before the viewer's hello,
// while confirming, and after a completed handshake with a known pairing key (where the harness
// can also seal chosen plaintexts, so the fuzzer reaches the payload decoders). Whatever arrives,
// the channel must end at most once, with one of its own reasons, and never crash.
//
// Input: see ChannelInput.hpp. The host's nonce is random, so the keys differ on every run: the
// harness seals the plaintexts it is given, and the seed corpus holds plaintexts, not records.

#include <cstdlib>
#include <set>
#include <string>

#include "ChannelInput.hpp"
#include "base/ManualQueue.hpp"
#include "net/SecureChannel.hpp"
#include "support/links/MemoryLink.hpp"
#include "support/links/ViewerScript.hpp"

using namespace brivel;
using fuzzing::ChannelOp;

namespace {

const std::set<std::string> kOwnReasons{
    "Bad frame",
    "Unknown frame",
    "Unexpected handshake message",
    "Bad hello",
    "Old version",
    "Unknown iPhone",
    "Handshake out of order",
    "Handshake not confirmed",
    "Could not decrypt (pairing key mismatch)",
    "Rejected",
    "Handshake timed out",
};

struct Harness {
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.net");
    std::shared_ptr<testing::MemoryLink> link = testing::MemoryLink::make();
    Bytes key = Bytes(32, 0x42);
    testing::ViewerScript viewer{key, "viewer-1", "Fuzz"};
    SecureChannel::Ptr channel = SecureChannel::make(SecureChannel::Role::host, link, queue);
    std::vector<std::optional<std::string>> closes;
    bool keys = false;

    Harness() {
        channel->localHello = HostHello{2, "host-1", "Fuzz Host", {}};
        channel->lookupPSK = [this](const std::string& id) -> std::optional<Bytes> {
            return id == "viewer-1" ? std::optional(key) : std::nullopt;
        };
        channel->onClose = [this](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
            closes.push_back(reason);
        };
        channel->onPacket = [](const SecureChannel::Ptr& self, const SecureChannel::Packet&) { (void)self->peerName(); };
        channel->start();
        queue->runUntilIdle();
    }

    void deliver(Bytes bytes) {
        link->receive(std::move(bytes));
        queue->runUntilIdle();
    }

    void reach(int stage) {
        if (stage == 0) return;
        auto frames = testing::parseFrames(link->sentBytes());
        if (frames.empty()) std::abort();
        viewer.takeHostHello(*decodeRecord<HostHello>(frames[0].payload));
        keys = true;
        deliver(viewer.hello());
        if (stage == 2) {
            deliver(viewer.confirm());
            if (!channel->isReady()) std::abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Harness harness;
    harness.reach(data[0] % 3);
    bool sentReject = false;
    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::uint8_t op = data[at];
        std::size_t length = std::size_t(data[at + 1]) | std::size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        Bytes bytes(data + at, data + at + length);
        at += length;
        for (auto byte : bytes) sentReject |= byte == 0x13;
        switch (ChannelOp(op % 4)) {
            case ChannelOp::raw: harness.deliver(std::move(bytes)); break;
            case ChannelOp::sealed:
                harness.deliver(harness.keys ? harness.viewer.seal(bytes) : bytes);
                break;
            case ChannelOp::sealedAt: {
                if (!harness.keys) {
                    harness.deliver(std::move(bytes));
                    break;
                }
                const std::size_t head = std::min<std::size_t>(8, bytes.size());
                std::uint64_t counter = 0;
                for (std::size_t i = 0; i < head; ++i) counter = counter << 8 | bytes[i];
                harness.deliver(harness.viewer.sealedFrameAt(counter, ByteView(bytes).subspan(head)));
                break;
            }
            case ChannelOp::wait: harness.queue->advance(bytes.empty() ? 0 : bytes[0] / 10.0); break;
        }
    }
    if (harness.closes.size() > 1) std::abort();
    if (harness.closes.size() == 1) {
        const auto& reason = harness.closes.front();
        // A Reject from the viewer ends the channel with the viewer's own words.
        if (!reason || (!kOwnReasons.count(*reason) && !sentReject)) std::abort();
    }
    if (!harness.closes.empty() && (harness.channel->isReady() || !harness.channel->closed())) std::abort();
    harness.channel->close("done");
    harness.queue->advance(2);
    return 0;
}
