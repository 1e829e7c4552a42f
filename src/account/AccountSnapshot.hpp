#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account/AccountDevice.hpp"
#include "account/AccountUser.hpp"

namespace brivel {

// The whole account as last received from the server (or stored in the keychain).
struct AccountSnapshot {
    AccountUser user;
    std::string thisDevice;
    std::vector<AccountDevice> devices;

    bool operator==(const AccountSnapshot&) const = default;

    static AccountSnapshot fromJson(const json::Json& value);
    json::Json toJson() const;

    // Nothing when the value is not a whole, valid snapshot.
    static std::optional<AccountSnapshot> decode(const json::Json& value);
    static std::optional<AccountSnapshot> decodeText(std::string_view text);
};

}  // namespace brivel
