// What a session does with each control message of its viewer.
#include <array>
#include <type_traits>

#include "session/StreamSession.hpp"

namespace brivel {

namespace {

template <class... Kinds>
struct Overloaded : Kinds... {
    using Kinds::operator()...;
};
template <class... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;

struct Modifier {
    std::uint16_t code;
    std::uint64_t flag;
};
// The order a key stroke presses them in; released in reverse.
constexpr std::array<Modifier, 4> kStrokeModifiers{{{59, InputInjector::kControl},
                                                    {58, InputInjector::kOption},
                                                    {56, InputInjector::kShift},
                                                    {55, InputInjector::kCommand}}};

constexpr std::uint16_t kPasteKey = 9;  // V

}  // namespace

void StreamSession::handle(const ControlMessage& message) {
    if (ended_) return;
    const bool control = mode_ == SessionMode::control;
    using M = ControlMessage;
    std::visit(Overloaded{
                   [&](const M::SetMode& m) {
                       mode_ = m.mode;
                       if (m.mode == SessionMode::view) injector_.releaseAll();
                       sendWhileLive([&](const ChannelPtr& c) { c->send(ControlMessage{M::ControlState{m.mode}}); });
                       publish(0, 0);
                   },
                   [&](const M::SelectDisplay& m) { switchDisplay(m.displayID); },
                   [&](const M::PointerMove& m) {
                       if (control) injector_.move(m.x, m.y);
                   },
                   [&](const M::PointerButton& m) {
                       if (!control) return;
                       injector_.button(m.button, m.down, m.x, m.y);
                       // A release ends a click: the focus may have moved into a text field.
                       if (!m.down) focus_->noteClick();
                   },
                   [&](const M::Scroll& m) {
                       if (control) injector_.scroll(m.dx, m.dy, m.phase);
                   },
                   [&](const M::Key& m) {
                       if (control) injector_.key(m.code, m.down, m.flags);
                   },
                   [&](const M::KeyStroke& m) {
                       if (control) keyStroke(m.code, m.flags);
                   },
                   [&](const M::Text& m) {
                       if (control) injector_.type(m.text);
                   },
                   [&](const M::SetAudio& m) { setAudio(m.on); },
                   [&](const M::Ping& m) {
                       sendWhileLive([&](const ChannelPtr& c) { c->send(ControlMessage{M::Pong{m.t}}); });
                   },
                   [&](const M::RequestKeyframe&) { requestKeyframe(); },
                   [&](const M::Stop&) { end(std::string(endReason::kEndedOnIPhone), false); },
                   [&](const M::Clipboard& m) {
                       if (!control) return;
                       deps_.mainQueue->async([self = shared_from_this(), clip = m.clip] { self->clipboard_->apply(clip); });
                   },
                   [&](const M::PasteClip& m) {
                       if (control) pasteClip(m.clip);
                   },
                   [&](const M::ExtendDisplay& m) {
                       if (control) extendDisplay(m.width, m.height, m.scale, m.ppi);
                   },
                   // The handshake's and the host controller's messages, and those that only
                   // travel from host to viewer.
                   [&](const auto&) {},
               },
               message.value());
}

// Focus watcher queue: reads only the paused flag, the display id and the channel, all safe
// across queues.
void StreamSession::sendFocus(const FocusWatcher::State& state, bool tapped) {
    if (paused_) return;
    std::optional<NormRect> field;
    bool onDisplay = true;
    if (state.frame) {
        const auto display = deps_.displays->find(displayID_);
        const Rect frame = *state.frame;
        const bool intersects = display && display->bounds.width > 0 && frame.x < display->bounds.maxX() &&
                                frame.maxX() > display->bounds.x && frame.y < display->bounds.maxY() &&
                                frame.maxY() > display->bounds.y;
        if (intersects) {
            const Rect& bounds = display->bounds;
            field = NormRect{(frame.x - bounds.x) / bounds.width, (frame.y - bounds.y) / bounds.height,
                             frame.width / bounds.width, frame.height / bounds.height};
        } else {
            onDisplay = false;
        }
    }
    const ControlMessage::TextFocus focus{state.editing && onDisplay, field, tapped && onDisplay};
    sendWhileLive([&](const ChannelPtr& c) { c->send(ControlMessage{focus}); });
}

void StreamSession::keyStroke(std::uint16_t code, std::uint64_t flags) {
    std::vector<Modifier> pressed;
    for (const auto& modifier : kStrokeModifiers)
        if ((flags & modifier.flag) && !(injector_.heldFlags() & modifier.flag)) pressed.push_back(modifier);
    for (const auto& modifier : pressed) injector_.key(modifier.code, true, modifier.flag);
    injector_.key(code, true, flags);
    injector_.key(code, false, flags);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) injector_.key(it->code, false, 0);
}

std::uint64_t StreamSession::pasteFlags(const std::optional<FocusedElement>& focused) {
    // Terminals send Control+V to the program they run; their own paste is Control+Shift+V.
    const bool terminal = focused && focused->role == FocusedElement::Role::terminal;
    return terminal ? InputInjector::kCommand | InputInjector::kShift : InputInjector::kCommand;
}

// The clip goes onto the clipboard first, then Command-V (Control-V on this desktop, with Shift in
// a terminal) pastes it, unless the viewer stopped controlling meanwhile. A clip the clipboard
// refused pastes nothing: the keys would paste what the user had copied instead.
void StreamSession::pasteClip(const Clip& clip) {
    deps_.mainQueue->async([self = shared_from_this(), clip] {
        if (!self->clipboard_->apply(clip)) return;
        self->focus_->askFocusedElement([self](const std::optional<FocusedElement>& focused) {
            self->queue_->async([self, flags = pasteFlags(focused)] {
                if (self->ended_ || self->mode_ != SessionMode::control) return;
                self->keyStroke(kPasteKey, flags);
            });
        });
    });
}

// --- display switch ---

void StreamSession::switchDisplay(std::uint32_t id) {
    auto content = deps_.displays->list();
    const bool listed = std::any_of(content.begin(), content.end(), [id](const auto& d) { return d.id == id; });
    if (!listed || ended_) return;
    const ScreenCapturePtr stream = stream_.get();
    if (!stream) return;
    CaptureConfig config = makeConfig(video_.pixelSize());
    config.displayID = id;
    std::weak_ptr<StreamSession> weak = weak_from_this();
    // A failed update leaves the capture as it was; the session still follows the viewer's choice.
    stream->update(config, [weak, id, content = std::move(content)](std::optional<std::string>) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, id, content] { self->displaySwitched(id, content); });
    });
}

void StreamSession::displaySwitched(std::uint32_t id, std::vector<DisplayDescription> content) {
    if (ended_ || !stream_.get()) return;
    displayID_ = id;
    injector_.setDisplayID(id);
    const PixelSize size = pixelSize(id, transport());
    const int bitrate = bitrate_;
    captureQueue_->async([self = shared_from_this(), size, bitrate] {
        if (!self->video_.hasEncoder()) return;
        self->video_.makeEncoder(size, bitrate);
        self->applyConfig(size);
    });
    sendWhileLive([&](const ChannelPtr& current) { sendHostInfo(current, content, id); });
    // The pointer's place on the new display is reported even if it did not move.
    deps_.mainQueue->async([self = shared_from_this()] {
        if (self->cursor_) self->cursor_->forgetPosition();
    });
    queue_->async([self = shared_from_this()] {
        if (!self->ended_) self->publish(0, 0);
    });
}

}  // namespace brivel
