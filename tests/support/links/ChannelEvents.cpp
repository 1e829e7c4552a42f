/*
 * Test helpers for secure channels: ChannelEvents wires a channel's callbacks into a shared
 * ChannelRecord, and playTestPair fills in a channel's hello and key lookup. Call attach() before
 * the channel starts so no event is missed; waitAllClosed() then matches the closes against the
 * attach count.
 */
#include "support/links/ChannelEvents.hpp"

namespace brivel::testing {

// Counted at attach time, so waitAllClosed expects one close from each channel attached.
void ChannelEvents::attach(SecureChannel& channel) {
    update([](ChannelRecord& r) { ++r.attached; });
    channel.onReady = [this](const SecureChannel::Ptr&) { update([](ChannelRecord& r) { ++r.ready; }); };
    channel.onPacket = [this](const SecureChannel::Ptr&, const SecureChannel::Packet& packet) {
        update([&](ChannelRecord& r) { r.packets.push_back(packet); });
    };
    channel.onClose = [this](const SecureChannel::Ptr&, const std::optional<std::string>& reason) {
        update([&](ChannelRecord& r) { r.closes.push_back(reason); });
    };
}

bool ChannelEvents::waitAllClosed(std::chrono::milliseconds timeout) const {
    // Passes when closes equal attaches; two attached channels need two reported closes.
    return waitFor([](const ChannelRecord& r) { return int(r.closes.size()) == r.attached; }, timeout);
}

// The role decides which hello is set and which peer id the lookup accepts.
void playTestPair(SecureChannel& channel, const Bytes& pairingKey) {
    const bool host = channel.role() == SecureChannel::Role::host;
    if (host)
        channel.localHello = HostHello{kProtocolVersion, "host-1", "Studio Mac", {}};
    else
        channel.localViewerHello = ViewerHello{kProtocolVersion, "viewer-1", "Ana's iPhone", {}};
    // Copies the key into the lambda, so the caller's buffer need not outlive the channel.
    channel.lookupPSK = [key = pairingKey, peer = std::string(host ? "viewer-1" : "host-1")](
                            const std::string& id) -> std::optional<Bytes> {
        return id == peer ? std::optional(key) : std::nullopt;
    };
}

}  // namespace brivel::testing
