#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Json.hpp"

namespace brivel {

// One device on the account, with the X25519 public key its pairings are derived from.
struct AccountDevice {
    enum class Platform { mac, iphone, ipad };

    std::string id;
    std::string name;
    Platform platform = Platform::mac;
    std::optional<std::string> model;
    std::string publicKey;  // standard Base64 of the 32-byte raw key
    double lastSeen = 0;    // milliseconds since 1970
    bool online = false;

    bool operator==(const AccountDevice&) const = default;

    static AccountDevice fromJson(const json::Json& value);
    json::Json toJson() const;
};

const char* rawValue(AccountDevice::Platform platform);
std::optional<AccountDevice::Platform> platformFromRawValue(std::string_view text);

}  // namespace brivel
