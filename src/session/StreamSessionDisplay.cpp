// The extra display a viewer in control mode can ask for: made on the main queue beside the
// others, waited for until the desktop lists it, then captured.
#include "base/Log.hpp"
#include "session/StreamSession.hpp"

namespace brivel {

void StreamSession::extendDisplay(std::int64_t width, std::int64_t height, std::int64_t scale, double ppi) {
    // The viewer's own integers: any value prints.
    log::info("Extra display asked for: " + std::to_string(width) + "x" + std::to_string(height) + " @" +
              std::to_string(scale) + "x");
    deps_.mainQueue->async([self = shared_from_this(), width, height, scale, ppi] {
        self->extendDisplayOnMain(width, height, scale, ppi);
    });
}

void StreamSession::extendDisplayOnMain(std::int64_t width, std::int64_t height, std::int64_t scale, double ppi) {
    if (virtualDisplay_ && !virtualDisplay_->isOnline()) setVirtualDisplay(nullptr);
    if (virtualDisplay_) {
        // One display per viewer: asked again, the session goes back to it at the size it has.
        queue_->async([self = shared_from_this(), id = virtualDisplay_->displayID()] { self->switchDisplay(id); });
        return;
    }
    // Made after the end let go of the session's display, nothing would ever remove it.
    if (endedOnMain_ || ended_) return;

    VirtualDisplay::Request request{viewerName_ + std::string(kExtraDisplaySuffix), VirtualDisplay::serial(pairID_),
                                    double(width), double(height), scale, ppi};
    auto display = VirtualDisplay::create(deps_.displays, request);
    if (!display) {
        log::error("Extra display: the X server refused to create it");
        const std::string notice = std::string(kDisplayRefusedPrefix) + viewerName_ + ".";
        sendWhileLive([&](const ChannelPtr& c) { c->send(ControlMessage{ControlMessage::Notice{notice}}); });
        return;
    }
    log::info("Second display added: " + std::to_string(std::int64_t(display->pointWidth())) + "x" +
              std::to_string(std::int64_t(display->pointHeight())) + " points");
    const std::uint32_t id = display->displayID();
    setVirtualDisplay(std::move(display));
    queue_->async([self = shared_from_this(), id] { self->waitForDisplay(id, kDisplayWaitAttempts); });
}

void StreamSession::waitForDisplay(std::uint32_t id, int attempts) {
    if (ended_) return;
    if (deps_.displays->find(id)) {
        switchDisplay(id);
        return;
    }
    std::weak_ptr<StreamSession> weak = weak_from_this();
    if (attempts < 1) {
        deps_.mainQueue->async([weak, id] {
            auto self = weak.lock();
            if (!self) return;
            if (self->virtualDisplay_ && self->virtualDisplay_->displayID() == id) self->setVirtualDisplay(nullptr);
            self->queue_->async([self] {
                // Once the session has ended, nobody is there to read it.
                self->sendWhileLive(
                    [&](const ChannelPtr& c) { c->send(ControlMessage{ControlMessage::Notice{std::string(kDisplayNotUp)}}); });
            });
        });
        return;
    }
    queue_->after(kDisplayWaitPeriod, [weak, id, attempts] {
        if (auto self = weak.lock()) self->waitForDisplay(id, attempts - 1);
    });
}

void StreamSession::setVirtualDisplay(std::unique_ptr<VirtualDisplay> display) {
    virtualID_ = display ? display->displayID() : 0;
    // The old display goes from the desktop here, after the id that names it.
    virtualDisplay_ = std::move(display);
}

}  // namespace brivel
