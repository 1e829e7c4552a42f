#include "session/FocusWatcher.hpp"

namespace brivel {

namespace {

using Role = FocusedElement::Role;

// Roles that take typed text by themselves. A combo box does only when the user can type into it.
bool isTextRole(const FocusedElement& element) {
    switch (element.role) {
        case Role::entry:
        case Role::text:
        case Role::passwordText:
        case Role::terminal: return true;
        case Role::comboBox: return element.editableState;
        default: return false;
    }
}

bool isEditable(const FocusedElement& element) {
    if (element.disabled) return false;
    if (isTextRole(element)) return true;
    // Documents and panels hold editable parts (a web page's editable region), but are mostly
    // read-only: only an editable one that takes text counts.
    if (element.role == Role::document || element.role == Role::panel)
        return element.editableState && element.hasTextInterface;
    return false;
}

}  // namespace

std::shared_ptr<FocusWatcher> FocusWatcher::create(QueuePtr queue, AccessibilityPtr accessibility) {
    return std::make_shared<FocusWatcher>(Private{}, std::move(queue), std::move(accessibility));
}

FocusWatcher::FocusWatcher(Private, QueuePtr queue, AccessibilityPtr accessibility)
    : queue_(std::move(queue)), accessibility_(std::move(accessibility)) {}

FocusWatcher::State FocusWatcher::stateOf(const std::optional<FocusedElement>& element) {
    State state;
    if (!element || !isEditable(*element)) return state;
    state.editing = true;
    if (element->extents && !element->extents->isEmpty()) state.frame = element->extents;
    return state;
}

void FocusWatcher::start() {
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->timer_) return;
        // The first check runs at once, then four times a second.
        self->timer_ = self->queue_->every(kTickSeconds, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
        self->tick();
    });
}

void FocusWatcher::stop() {
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->timer_) self->timer_->cancel();
        self->timer_.reset();
        self->last_.reset();
    });
}

void FocusWatcher::noteClick() {
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    queue_->after(kClickCheckSeconds, [weak] {
        if (auto self = weak.lock()) self->clickCheck();
    });
}

void FocusWatcher::resend() {
    std::weak_ptr<FocusWatcher> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->last_.reset();
    });
}

void FocusWatcher::askFocusedElement(std::function<void(const std::optional<FocusedElement>&)> reply) {
    queue_->async([accessibility = accessibility_, reply = std::move(reply)] {
        std::optional<FocusedElement> element;
        if (accessibility && accessibility->isTrusted()) element = accessibility->focusedElement();
        reply(element);
    });
}

bool FocusWatcher::canAsk() const {
    return timer_ && accessibility_ && accessibility_->isTrusted();
}

void FocusWatcher::tick() {
    if (canAsk()) evaluate();
}

// A click not evaluated now (stopped, or no accessibility) stays pending for the next check
// that runs.
void FocusWatcher::clickCheck() {
    clickPending_ = true;
    if (canAsk()) evaluate();
}

void FocusWatcher::evaluate() {
    const State state = stateOf(accessibility_->focusedElement());
    const bool tapped = clickPending_;
    clickPending_ = false;
    // A click into a text field is reported even when nothing changed: the viewer brings up its
    // keyboard for it.
    if (last_ && *last_ == state && !(tapped && state.editing)) return;
    last_ = state;
    if (onChange) onChange(state, tapped);
}

}  // namespace brivel
