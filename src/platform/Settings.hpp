#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// Read-only user settings of the program (the few values a user or an older install may have
// left behind). The program itself writes none.
class Settings {
public:
    virtual ~Settings() = default;
    virtual std::optional<std::string> string(std::string_view key) const = 0;
};

using SettingsPtr = std::shared_ptr<const Settings>;

}  // namespace brivel
