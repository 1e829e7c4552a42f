#include "net/RelayPeerLink.hpp"

#include <utility>

#include "base/Log.hpp"
#include "net/RelayHost.hpp"

namespace brivel {

RelayPeerLink::RelayPeerLink(std::weak_ptr<RelayHost> host) : host_(std::move(host)) {}

void RelayPeerLink::start(QueuePtr) {
    if (started_) return;
    started_ = true;
    if (finished_) {
        // The viewer left (or was replaced) before its channel started the link: say so now.
        if (auto reason = std::exchange(unreportedClose_, std::nullopt); reason && onClose) onClose(*reason);
        return;
    }
    if (onReady) onReady();
    // The viewer may speak right after joining, before its channel was started.
    if (!early_.empty() && !finished_) {
        Bytes early = std::move(early_);
        early_.clear();
        // A copy: the channel may close the link from inside, which lets go of onData.
        if (auto callback = onData) callback(early);
    }
}

void RelayPeerLink::deliver(ByteView bytes) {
    if (finished_) return;
    if (started_) {
        if (auto callback = onData) callback(bytes);
        return;
    }
    if (early_.size() + bytes.size() > kMaxEarlyBytes) {
        log::info("Relay data dropped before the link started");
        return;
    }
    early_.insert(early_.end(), bytes.begin(), bytes.end());
}

void RelayPeerLink::send(Bytes bytes, std::function<void()> completion) {
    auto host = host_.lock();
    if (finished_ || !host || !host->socket_) {
        if (completion) completion();
        return;
    }
    host->socket_->send(std::move(bytes), std::move(completion));
}

void RelayPeerLink::close() {
    if (finished_) return;
    if (auto host = host_.lock(); host && host->socket_) host->socket_->sendText("kick", nullptr);
    finish(std::nullopt);
}

void RelayPeerLink::terminate(std::string reason) {
    if (finished_) return;
    finish(std::move(reason));
}

void RelayPeerLink::finish(std::optional<std::string> reason) {
    finished_ = true;
    onData = nullptr;
    early_.clear();
    if (!started_) {
        unreportedClose_ = std::move(reason);
        return;
    }
    if (auto callback = onClose) callback(std::move(reason));
}

}  // namespace brivel
