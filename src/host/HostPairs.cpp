// How the account's viewers become pairs, a pairing table and one relay host each.
#include <set>

#include "base/Bytes.hpp"
#include "host/HostController.hpp"
#include "net/Relay.hpp"
#include "net/RelayPeerLink.hpp"

namespace brivel {

namespace {

// A pairing whose key changed counts as one that left and one that came.
std::string pairKey(const HostPair& pair) { return pair.pairID + base64Encode(pair.psk); }

// How often a departing viewer's channel is checked for its last record having gone out, and how
// long that may take before the channel is closed regardless.
constexpr double kFlushPoll = 0.02;
constexpr double kFlushLimit = SecureChannel::kRejectLinger;

// Runs `then` on the channel's queue once every byte handed to its link was reported sent (or the
// channel has ended, or the limit passed): a link closed earlier would drop what is still in flight.
void whenWritten(SecureChannel::Ptr channel, double deadline, std::function<void()> then) {
    const QueuePtr& queue = channel->queue();
    if (channel->closed() || channel->pendingBytes() == 0 || queue->now() >= deadline) return then();
    queue->after(kFlushPoll, [channel, deadline, then = std::move(then)]() mutable {
        whenWritten(std::move(channel), deadline, std::move(then));
    });
}

}  // namespace

void HostController::accountChanged(const std::optional<AccountSnapshot>& snapshot) {
    const std::vector<AccountDevice> devices = snapshot ? account_->viewers() : std::vector<AccountDevice>{};
    std::vector<HostPair> fresh;
    for (const auto& device : devices) {
        auto psk = account_->psk(device);
        if (!psk) continue;  // no usable key: not a pair, and nothing worth saying
        fresh.push_back(HostPair{device.id, *psk, device.name, device.platform, device.lastSeen / 1000.0, device.online});
    }

    std::set<std::string> freshKeys;
    for (const auto& pair : fresh) freshKeys.insert(pairKey(pair));
    for (const auto& pair : *pairs)
        if (!freshKeys.count(pairKey(pair))) departPair(pair);

    pairs.set(fresh);  // publishes only a different list

    std::map<std::string, HostPair> lookup;
    for (const auto& pair : fresh) lookup.emplace(pair.pairID, pair);  // the first of an id wins
    pairLookup_.set(std::move(lookup));

    for (const auto& pair : fresh)
        if (!relays_.count(pair.pairID)) startRelay(pair);
    countRelaysOnline();
}

void HostController::departPair(const HostPair& pair) {
    SecureChannel::Ptr sessionChannel;
    if (auto found = streamSessions_.find(pair.pairID); found != streamSessions_.end()) {
        // Removed from the tables later, by the session's end callback.
        found->second->end(std::string(endReason::kSignedOut), true);
        // Read after the end: a re-attach can no longer swap it, so this is the channel that got
        // the `ended`.
        sessionChannel = found->second->channel();
    }
    std::shared_ptr<RelayHost> relay;
    if (auto found = relays_.find(pair.pairID); found != relays_.end()) {
        relay = found->second;
        relays_.erase(found);
    }
    relayStates_.erase(pair.pairID);

    std::vector<SecureChannel::Ptr> open;
    for (const auto& [id, channel] : channels_) open.push_back(channel);
    netQueue_->async([sessionChannel, relay, open = std::move(open), pairID = pair.pairID] {
        // The departing viewer's channels as of now: one that finishes its handshake while the
        // `ended` goes out (the same device back with a new key) is not the departed pairing's.
        std::vector<SecureChannel::Ptr> departing;
        for (const auto& channel : open)
            if (channel->pairID() == pairID) departing.push_back(channel);
        // The session's `ended` is already queued on the network queue; the relay and the
        // channels go only once it has been written, so the viewer learns why it was cut off.
        auto tearDown = [relay, departing = std::move(departing)] {
            if (relay) relay->stop();
            for (const auto& channel : departing) channel->close("Removed from the account");
        };
        if (!sessionChannel) return tearDown();
        whenWritten(sessionChannel, sessionChannel->queue()->now() + kFlushLimit, std::move(tearDown));
    });
}

void HostController::startRelay(const HostPair& pair) {
    auto relay = RelayHost::make(pair.pairID, relayRequest("host", pair.psk), netQueue_, makeRelaySocket_);
    std::weak_ptr<HostController> weak = weak_from_this();
    relay->onPeerLink = [weak](std::shared_ptr<RelayPeerLink> link) {
        if (auto self = weak.lock()) self->accept(std::move(link));
    };
    std::weak_ptr<RelayHost> weakRelay = relay;
    QueuePtr main = main_;
    const std::string pairID = pair.pairID;
    relay->onStateChange = [weak, weakRelay, main, pairID](bool open) {
        main->async([weak, weakRelay, pairID, open] {
            auto self = weak.lock();
            auto relay = weakRelay.lock();
            if (!self || !relay) return;
            // A report of a replaced or stopped relay host says nothing about the current one.
            auto current = self->relays_.find(pairID);
            if (current == self->relays_.end() || current->second != relay) return;
            self->relayStates_[pairID] = open;
            self->countRelaysOnline();
        });
    };
    relays_[pair.pairID] = relay;
    relay->start();
}

void HostController::countRelaysOnline() {
    int online = 0;
    for (const auto& [id, open] : relayStates_) online += open ? 1 : 0;
    relayOnline.set(online);
}

}  // namespace brivel
