#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/LoginItem.hpp"

namespace brivel {

// The login item as a desktop entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart), read from the environment at every call. The entry is written
// whole or not at all (a temporary file renamed over it).
class XdgAutostartLoginItem final : public LoginItem {
public:
    // `executable` is what the entry starts; by default the running program.
    explicit XdgAutostartLoginItem(std::string fileName = "com.marbleway.brivel.desktop",
                                   std::optional<std::string> executable = std::nullopt,
                                   std::string displayName = "Mirrova");

    bool isEnabled() override;
    std::optional<std::string> enable() override;
    std::optional<std::string> disable() override;

    // The entry's path, or nothing when neither XDG_CONFIG_HOME nor HOME gives a folder.
    std::optional<std::filesystem::path> entryPath() const;
    std::string entryText() const;

private:
    std::string fileName_;
    std::string executable_;
    std::string displayName_;
};

// The Exec value of a desktop entry that runs `program` with no arguments: quoted where the
// desktop entry rules need it, then escaped as a string value.
std::string desktopExecValue(const std::string& program);

}  // namespace brivel
