#pragma once

#include <memory>
#include <string>

namespace brivel {

// Keeps the display awake (no screen saver, no display sleep) while held. The hold is released
// exactly once: by release() or, at the latest, by its destructor.
class PowerHold {
public:
    virtual ~PowerHold() = default;
    virtual void release() = 0;
};

class DisplayPower {
public:
    virtual ~DisplayPower() = default;
    // Declares user activity and keeps the display awake until the hold is released. The reason
    // names the holder for the system's tools where they show one.
    virtual std::unique_ptr<PowerHold> holdDisplayAwake(const std::string& reason) = 0;
};

}  // namespace brivel
