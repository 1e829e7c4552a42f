#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brivel {

// The name the user gave this computer, as other devices should show it.
class ComputerName {
public:
    virtual ~ComputerName() = default;
    // Nothing when the system has no usable name.
    virtual std::optional<std::string> localizedName() = 0;
};

using ComputerNamePtr = std::shared_ptr<ComputerName>;

}  // namespace brivel
