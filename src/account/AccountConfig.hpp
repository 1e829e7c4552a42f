#pragma once

#include <functional>
#include <string>

namespace brivel {

// The compiled-in deployment settings of the account service; tests point them at loopback.
struct AccountConfig {
    std::string serverOrigin = defaultServerOrigin();  // scheme and host, no path
    double requestTimeout = 60;                        // seconds for one whole request
    // The computer's name registered with the device record; empty result: "Mac".
    std::function<std::string()> computerName = systemComputerName;

    static std::string defaultServerOrigin();
    static std::string systemComputerName();
};

}  // namespace brivel
