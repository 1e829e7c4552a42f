#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/Queue.hpp"
#include "platform/Accessibility.hpp"

namespace brivel {

// Tells a live session whether the keyboard focus is in an editable text field, where that field
// lies, and whether a click of the viewer just put (or kept) the focus there. It asks the
// accessibility service on a queue of its own four times a second and reports only changes, or a
// click that landed while a text field has the focus.
//
// Every public call returns at once and may come from any thread.
class FocusWatcher : public std::enable_shared_from_this<FocusWatcher> {
public:
    struct State {
        bool editing = false;
        // Present only while editing, for a field with a width and a height; root pixels.
        std::optional<Rect> frame;
        bool operator==(const State&) const = default;
    };

    static constexpr double kTickSeconds = 0.25;
    static constexpr double kClickCheckSeconds = 0.12;

    static std::shared_ptr<FocusWatcher> create(QueuePtr queue, AccessibilityPtr accessibility);

    // Set by the owner before start(); called on the watcher's queue with the new state and
    // whether a click of the viewer led to it.
    std::function<void(const State&, bool tapped)> onChange;

    void start();
    void stop();
    // A pointer button of the viewer went up: check the focus again shortly.
    void noteClick();
    // Forget what was reported, so the next check reports the current state.
    void resend();
    // Hands the focused element to `reply` on the watcher's queue, started or not; nothing when
    // the accessibility service cannot be asked.
    void askFocusedElement(std::function<void(const std::optional<FocusedElement>&)> reply);

    // The decision on one element, exposed for its table of cases.
    static State stateOf(const std::optional<FocusedElement>& element);

    struct Private {};
    FocusWatcher(Private, QueuePtr queue, AccessibilityPtr accessibility);

private:
    bool canAsk() const;
    void tick();
    void clickCheck();
    void evaluate();

    const QueuePtr queue_;
    const AccessibilityPtr accessibility_;
    // Watcher queue only.
    std::optional<Cancelable> timer_;
    std::optional<State> last_;
    bool clickPending_ = false;
};

using FocusWatcherPtr = std::shared_ptr<FocusWatcher>;

}  // namespace brivel
