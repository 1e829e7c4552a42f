#pragma once

#include <memory>
#include <string>

#include "platform/DisplayPower.hpp"

namespace brivel {

// Keeps an X display awake by suspending its screen saver (which also holds off DPMS) through
// the MIT-SCREEN-SAVER extension. The server counts suspensions per connection, and drops them
// all if the connection closes, so a crashed host cannot leave the screen awake for ever.
class X11DisplayPower final : public DisplayPower {
public:
    // None, with a readable reason in `error`, without a server or the extension.
    static std::shared_ptr<X11DisplayPower> create(std::string& error);
    ~X11DisplayPower() override;

    std::unique_ptr<PowerHold> holdDisplayAwake(const std::string& reason) override;

    struct Shared;

private:
    explicit X11DisplayPower(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace brivel
