#pragma once

#include <functional>
#include <memory>

#include "base/Published.hpp"

namespace brivel {

// Whether the desktop asks applications for their dark look. Main queue only.
class Appearance {
public:
    virtual ~Appearance() = default;

    virtual bool dark() const = 0;
    // The handler sees every later change, not the current value.
    [[nodiscard]] virtual Subscription subscribe(std::function<void(bool dark)> handler) = 0;
};

using AppearancePtr = std::shared_ptr<Appearance>;

}  // namespace brivel
