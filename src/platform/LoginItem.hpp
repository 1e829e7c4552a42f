#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brivel {

// Whether the program starts when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual bool isEnabled() = 0;
    // Each returns the failure's description, or nothing when the change was made. Disabling an
    // item that is not registered succeeds.
    virtual std::optional<std::string> enable() = 0;
    virtual std::optional<std::string> disable() = 0;
};

using LoginItemPtr = std::shared_ptr<LoginItem>;

}  // namespace brivel
