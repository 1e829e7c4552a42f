#pragma once

#include <optional>
#include <string>

namespace brivel {

// Raises the soft limit on open descriptors to the hard limit. Every connection, LAN or relay,
// is a descriptor, and the usual soft limit of 1024 runs out long before the machine does.
// Nothing when done (or nothing to do), else why not.
std::optional<std::string> raiseOpenFileLimit();

}  // namespace brivel
