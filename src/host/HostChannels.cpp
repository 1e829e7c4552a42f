// How links become secure channels, and `start` messages streaming sessions.
#include <algorithm>
#include <map>

#include "base/Log.hpp"
#include "host/HostController.hpp"

namespace brivel {

namespace {

// The minimum gap between account refreshes that unknown pair ids trigger.
constexpr double kMissRefreshSeconds = 3.0;
constexpr const char* kNotOnAccount = "Not on this account any more";
constexpr const char* kTooManyHandshakes = "Too many connections waiting for their handshake";
constexpr const char* kNoScreenAccess = "Screen Recording isn’t turned on for Mirrova on the Mac yet.";

}  // namespace

void HostController::accept(ByteLinkPtr link) {
    auto channel = SecureChannel::make(SecureChannel::Role::host, std::move(link), netQueue_);
    channel->localHello = HostHello{2, hostID_, hostName_, {}};
    std::weak_ptr<HostController> weak = weak_from_this();
    // Runs during the handshake on the network queue. It reads the pairing table, not the
    // main-queue state, and yields no key once the controller is gone.
    channel->lookupPSK = [weak](const std::string& pairID) -> std::optional<Bytes> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        // `auto` strips references, so the find runs on this local copy.
        const auto lookup = self->pairLookup_.get();
        if (auto found = lookup.find(pairID); found != lookup.end()) return found->second.psk;
        // An unknown pair id may belong to a viewer the account has just gained.
        self->unknownDevice();
        return std::nullopt;
    };
    channel->onReady = [weak](const SecureChannel::Ptr& ready) {
        if (auto self = weak.lock()) self->channelReady(ready);
    };
    channel->onPacket = [weak](const SecureChannel::Ptr& from, const SecureChannel::Packet& packet) {
        if (auto self = weak.lock()) self->channelPacket(from, packet);
    };
    channel->onClose = [weak](const SecureChannel::Ptr& closed, const std::optional<std::string>& reason) {
        if (auto self = weak.lock()) self->channelClosed(closed, reason);
    };
    // `channels_` is touched on the main queue only, so the insertion is posted there; the map's
    // strong pointer keeps the channel alive until `channelClosed` erases it.
    main_->async([weak, channel] {
        if (auto self = weak.lock()) self->channels_[channel.get()] = channel;  // kept until it closes
    });
    channel->start();
    // Only LAN channels count toward the handshake bound; links from other transports are never
    // closed by it.
    if (channel->link()->kind() == TransportKind::lan) limitLanHandshakes(channel);
}

void HostController::limitLanHandshakes(const SecureChannel::Ptr& channel) {
    // Entries whose channel is gone, ready or closed no longer count toward the bound, so they are
    // pruned before the new one is added.
    std::erase_if(lanHandshakes_, [](const LanHandshake& entry) {
        auto waiting = entry.channel.lock();
        return !waiting || waiting->isReady() || waiting->closed();
    });
    lanHandshakes_.push_back({channel, channel->link()->peerAddress()});
    // At the bound of 64, the 65th arrival makes this loop close exactly one waiting channel.
    while (lanHandshakes_.size() > maxLanHandshakes) {
        const auto closing = handshakeToClose();
        if (auto waiting = closing->channel.lock()) waiting->close(kTooManyHandshakes);
        // The entry goes even when its channel was already destroyed, so the loop always shrinks
        // the deque.
        lanHandshakes_.erase(closing);
    }
}

// One of the address with the most connections waiting: its oldest silent one, else its oldest.
// A byte of handshake is cheap to send, so it shields no connection of an address that holds more
// than its share; between addresses of one connection each, the newest is the silent one that
// goes when every other has begun its handshake.
std::deque<HostController::LanHandshake>::iterator HostController::handshakeToClose() {
    std::map<std::string, std::size_t> perAddress;
    std::size_t most = 0;
    // One pass counts each address and keeps the largest count: with A, B, A, A waiting, A has 3
    // and `most` is 3.
    for (const auto& entry : lanHandshakes_) most = std::max(most, ++perAddress[entry.address]);
    const auto ofTheMost = [&](const LanHandshake& entry) { return perAddress[entry.address] == most; };
    const auto silent = std::find_if(lanHandshakes_.begin(), lanHandshakes_.end(), [&](const LanHandshake& entry) {
        const auto waiting = entry.channel.lock();
        // A channel already destroyed counts as silent.
        return ofTheMost(entry) && !(waiting && waiting->heardFromPeer());
    });
    // The fallback never returns end: the deque is non-empty here, and its most-counted address
    // has at least one entry.
    return silent != lanHandshakes_.end() ? silent : std::find_if(lanHandshakes_.begin(), lanHandshakes_.end(), ofTheMost);
}

void HostController::unknownDevice() {
    std::weak_ptr<HostController> weak = weak_from_this();
    // Called from the key lookup on the network queue; `lastMissRefresh_` lives on the main queue.
    main_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const double now = self->main_->now();
        // A viewer new to the account retries every few seconds: one refresh per window is enough.
        if (now - self->lastMissRefresh_ <= kMissRefreshSeconds) return;
        // Misses at 10 s, 12 s and 14 s refresh at 10 s, skip 12 s (2 ≤ 3) and refresh at 14 s (4
        // > 3).
        self->lastMissRefresh_ = now;
        self->account_->refresh();
    });
}

void HostController::channelReady(const SecureChannel::Ptr& channel) {
    const std::string name = channel->peerName();
    const TransportKind kind = channel->link()->kind();
    log::info("Channel ready: " + name + " over " + std::string(label(kind)));
    std::weak_ptr<HostController> weak = weak_from_this();
    // The channel's address is captured, not the channel, so this posted work does not keep it
    // alive.
    main_->async([weak, id = ChannelID(channel.get()), name, kind] {
        auto self = weak.lock();
        if (!self) return;
        // The published map is copied, changed and set whole, so views always see a complete
        // value.
        auto ready = *self->readyPhones;
        ready[id] = ReadyPhone{name, kind};
        self->readyPhones.set(std::move(ready));
    });
}

void HostController::channelPacket(const SecureChannel::Ptr& channel, const SecureChannel::Packet& packet) {
    const auto* message = std::get_if<ControlMessage>(&packet);
    if (!message) return;  // a viewer sends no media
    // `start` is handed to the main queue because it reads and writes `streamSessions_`; other
    // control messages go straight to the live session on this network queue.
    if (const auto* start = message->as<ControlMessage::Start>()) {
        std::weak_ptr<HostController> weak = weak_from_this();
        // `start` is copied, since the packet is only borrowed for this call.
        main_->async([weak, channel, start = *start] {
            if (auto self = weak.lock()) self->startSession(channel, start.mode, start.displayID, start.audio);
        });
        return;
    }
    // Messages arriving while no live session uses this channel are dropped.
    if (auto session = sessionOn(channel)) session->handle(*message);
}

void HostController::channelClosed(const SecureChannel::Ptr& channel, const std::optional<std::string>& reason) {
    log::info("Channel closed over " + std::string(label(channel->link()->kind())) + ": " +
              reason.value_or("no reason"));
    // The session hears of the loss at once on the network queue; the tables are cleaned up later
    // on the main queue.
    if (auto session = sessionOn(channel)) session->channelLost();
    std::weak_ptr<HostController> weak = weak_from_this();
    main_->async([weak, id = ChannelID(channel.get())] {
        auto self = weak.lock();
        if (!self) return;
        // The map is written only when it held the channel, so views are not woken for channels
        // that never became ready.
        if (self->readyPhones->count(id)) {
            auto ready = *self->readyPhones;
            ready.erase(id);
            self->readyPhones.set(std::move(ready));
        }
        self->channels_.erase(id);
    });
}

StreamSessionPtr HostController::sessionOn(const SecureChannel::Ptr& channel) const {
    // Every input event comes through here: look in place rather than copy the list.
    return liveSessions_.with([&](const std::vector<StreamSessionPtr>& live) -> StreamSessionPtr {
        for (const auto& session : live)
            if (session->channel() == channel) return session;
        return nullptr;
    });
}

void HostController::startSession(const SecureChannel::Ptr& channel, SessionMode mode,
                                  std::optional<std::uint32_t> displayID, bool audio) {
    const std::optional<std::string> pairID = channel->pairID();
    // A channel without a pair id, or whose pair is no longer among the account's pairs, is
    // refused.
    const bool paired = pairID && std::any_of(pairs->begin(), pairs->end(),
                                              [&](const HostPair& pair) { return pair.pairID == *pairID; });
    if (!paired) {
        channel->close(kNotOnAccount);
        return;
    }
    std::weak_ptr<HostController> weak = weak_from_this();
    // A pair with a live session re-attaches that session to the new channel instead of starting a
    // second one.
    if (auto found = streamSessions_.find(*pairID); found != streamSessions_.end()) {
        StreamSessionPtr session = found->second;
        QueuePtr main = main_;
        netQueue_->async([weak, main, session, channel, mode, displayID, audio, id = *pairID] {
            if (session->attach(channel, mode, audio)) return;
            // It ended meanwhile: the viewer gets a new session on this channel.
            main->async([weak, session, channel, mode, displayID, audio, id] {
                auto self = weak.lock();
                if (!self) return;
                auto current = self->streamSessions_.find(id);
                // Removed only if the table still holds this same session, so a newer one is never
                // dropped; the retried `startSession` then takes the new-session path.
                if (current != self->streamSessions_.end() && current->second == session) self->removeSession(id);
                self->startSession(channel, mode, displayID, audio);
            });
        });
        return;
    }

    // Re-read now rather than relying on the last timer tick.
    refreshPermissions();
    if (!*screenAccess) {
        channel->send(ControlMessage{ControlMessage::Ended{kNoScreenAccess}});
        requestScreenAccess();
        return;  // the channel stays open for a later start
    }
    if (mode == SessionMode::control && !*inputAccess) permissions_->requestInputAccess();  // starts anyway

    // The shared dependencies are copied per session and completed with the main queue and, when
    // none was given, the host's name.
    auto dependencies = sessionDependencies_;
    dependencies.mainQueue = main_;
    if (!dependencies.hostName) dependencies.hostName = hostName_;
    auto session = StreamSession::create(*pairID, channel, mode, audio, netQueue_, std::move(dependencies));
    // The callbacks are set before the session is listed or started, so no snapshot or end can go
    // unheard.
    watchSession(session, *pairID);
    streamSessions_[*pairID] = session;
    // `sessionOn` on the network queue sees the new session only after this.
    publishLiveSessions();
    log::info("Session started (" + std::to_string(streamSessions_.size()) + " live)");

    // The session starts on the network queue, after it is listed on the main queue.
    netQueue_->async([session, channel, displayID] {
        // A close before the session was listed found no session to put into its grace period.
        if (channel->closed()) session->channelLost();
        session->start(displayID, [session](std::optional<std::string> error) {
            // A failed start ends the session with the error after the start-failure prefix.
            if (error) session->end(std::string(endReason::kStartFailedPrefix) + *error, true);
        });
    });
}

void HostController::watchSession(const StreamSessionPtr& session, const std::string& pairID) {
    std::weak_ptr<HostController> weak = weak_from_this();
    // Held weakly so the session's own callback does not keep it alive.
    std::weak_ptr<StreamSession> weakSession = session;
    session->onSnapshot = [weak, weakSession, pairID](const SessionSnapshot& snapshot) {
        auto self = weak.lock();
        auto session = weakSession.lock();
        if (!self || !session) return;
        // A late snapshot of a replaced or removed session must not bring its entry back.
        auto current = self->streamSessions_.find(pairID);
        if (current == self->streamSessions_.end() || current->second != session) return;
        auto all = *self->sessions;
        all[pairID] = snapshot;
        self->sessions.set(std::move(all));
        // The overlay is made on the session's first snapshot and refreshed on every later one.
        if (auto overlay = self->overlay(pairID)) overlay->show(snapshot);
        // A new viewer name or display can move every pill, so all are re-slotted.
        self->arrangeOverlays();
    };
    session->onEnded = [weak, pairID](const StreamSessionPtr& ended, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        auto current = self->streamSessions_.find(pairID);
        if (current != self->streamSessions_.end() && current->second == ended) self->removeSession(pairID);
    };
}

void HostController::publishLiveSessions() {
    std::vector<StreamSessionPtr> live;
    // The list follows the map's order, by pair id.
    for (const auto& [id, session] : streamSessions_) live.push_back(session);
    liveSessions_.set(std::move(live));
}

void HostController::removeSession(const std::string& pairID) {
    streamSessions_.erase(pairID);
    publishLiveSessions();
    if (sessions->count(pairID)) {
        auto all = *sessions;
        all.erase(pairID);
        sessions.set(std::move(all));
    }
    if (auto found = overlays_.find(pairID); found != overlays_.end()) {
        // This local copy keeps the overlay alive through `hide` after the table lets go of it.
        auto overlay = found->second;
        overlays_.erase(found);
        overlay->hide();
    }
    // The remaining pills close up the gap left on their display.
    arrangeOverlays();
}

ControlOverlayPtr HostController::overlay(const std::string& pairID) {
    if (auto found = overlays_.find(pairID); found != overlays_.end()) return found->second;
    if (!makeOverlay_) return nullptr;  // a host without a screen of its own shows none
    auto overlay = makeOverlay_();
    std::weak_ptr<HostController> weak = weak_from_this();
    overlay->onStop = [weak, pairID] {
        if (auto self = weak.lock()) self->endSession(pairID);
    };
    overlays_[pairID] = overlay;
    return overlay;
}

void HostController::arrangeOverlays() {
    std::map<std::uint32_t, int> perDisplay;
    // With Ann and Cy on display 1 and Bob on a virtual display whose main display is 1, the slots
    // are Ann 0, Bob 1, Cy 2.
    for (const auto& entry : sortedSessions()) {
        // An extra virtual display is invisible to the Mac's user: its pill sits on the main one.
        const std::uint32_t display = entry.snap.isVirtual && sessionDependencies_.displays
                                          ? sessionDependencies_.displays->mainDisplayID()
                                          : entry.snap.displayID;
        const int slot = perDisplay[display]++;
        auto found = overlays_.find(entry.key);
        // Only a changed slot is set, so pills are not re-placed needlessly; a session without an
        // overlay still takes up its slot.
        if (found != overlays_.end() && found->second->slot() != slot) found->second->setSlot(slot);
    }
}

void HostController::setSessionMode(const std::string& pairID, SessionMode mode) {
    auto found = streamSessions_.find(pairID);
    if (found == streamSessions_.end()) return;
    // The Mac's switch goes through the same control message a viewer would send, on the network
    // queue.
    netQueue_->async([session = found->second, mode] { session->handle(ControlMessage{ControlMessage::SetMode{mode}}); });
}

void HostController::endSession(const std::string& pairID) {
    // A session stays listed until its end reaches the main queue; a second request meanwhile
    // is ignored by the session itself.
    auto found = streamSessions_.find(pairID);
    if (found == streamSessions_.end()) return;
    // The session stays listed here; its `onEnded` removes it later.
    found->second->end(std::string(endReason::kEndedOnMac), true);
}

}  // namespace brivel
