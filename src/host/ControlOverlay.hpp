#pragma once

#include <functional>
#include <memory>

#include "session/SessionSnapshot.hpp"

namespace brivel {

// The on-screen sign of one live session: a pill on the display the viewer watches, stacked by
// its slot, with a Stop button. Main queue only.
class ControlOverlay {
public:
    virtual ~ControlOverlay() = default;

    // Shows or refreshes the overlay for the session's latest state.
    virtual void show(const SessionSnapshot& snapshot) = 0;
    // The stacking position on its display, 0 first; changing it re-places the pill.
    virtual int slot() const = 0;
    virtual void setSlot(int slot) = 0;
    // Takes the overlay off the screen; it forgets its display.
    virtual void hide() = 0;

    // The Mac's user pressed Stop.
    std::function<void()> onStop;
};

using ControlOverlayPtr = std::shared_ptr<ControlOverlay>;

}  // namespace brivel
