#pragma once

#include <string>

#include "account/AccountDevice.hpp"
#include "base/Bytes.hpp"

namespace brivel {

// One viewer that may connect: a phone or tablet of the account with a pairing key.
struct HostPair {
    std::string pairID;  // the viewer's account device id, as it presents it in its hello
    Bytes psk;
    std::string viewerName;
    AccountDevice::Platform platform = AccountDevice::Platform::iphone;
    double lastSeen = 0;  // seconds since 1970
    bool online = false;

    const std::string& id() const { return pairID; }
    bool operator==(const HostPair&) const = default;
};

}  // namespace brivel
