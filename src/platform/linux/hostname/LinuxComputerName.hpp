#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ComputerName.hpp"

namespace brivel {

// The pretty host name that hostnamectl keeps in machine-info (PRETTY_HOSTNAME), else the
// system host name; nothing when both are empty.
class LinuxComputerName final : public ComputerName {
public:
    explicit LinuxComputerName(std::string machineInfoPath = "/etc/machine-info");
    std::optional<std::string> localizedName() override;

private:
    std::string machineInfoPath_;
};

// The value of `key` in an environment-style file (KEY=value lines with shell quoting), or
// nothing when the key is absent or its value cannot be read.
std::optional<std::string> environmentFileValue(std::string_view text, std::string_view key);

}  // namespace brivel
