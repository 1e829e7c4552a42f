#pragma once

#include <optional>
#include <string>

#include "base/Json.hpp"

namespace brivel {

// The signed-in account's user as the account server describes it.
struct AccountUser {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<bool> apple;

    bool operator==(const AccountUser&) const = default;

    // What the views call the user: the chosen name, else the e-mail (hidden when it is a
    // private-relay address), else "Your account".
    std::string displayName() const;
    // At most two upper-cased first characters of the name or e-mail pieces, "M" when none.
    std::string initials() const;

    static AccountUser fromJson(const json::Json& value);
    json::Json toJson() const;
};

}  // namespace brivel
