/*
 * Supplies the server origin fixed at build time and this computer's host name. The zeroed
 * buffer's last byte is never written, so it stays a terminator, and a failed gethostname yields
 * an empty name.
 */
#include "account/AccountConfig.hpp"

#include <unistd.h>

#include <climits>

#ifndef BRIVEL_SERVER_ORIGIN
#error "BRIVEL_SERVER_ORIGIN must come from the build configuration"
#endif

namespace brivel {

std::string AccountConfig::defaultServerOrigin() { return BRIVEL_SERVER_ORIGIN; }

std::string AccountConfig::systemComputerName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace brivel
