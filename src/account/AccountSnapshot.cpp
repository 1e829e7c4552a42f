/*
 * Reads and writes the account snapshot as JSON: the user, this device's id and the device list.
 * decode wraps fromJson, so a missing or mistyped field becomes an empty optional, whether it is
 * reported as a JsonError or as a json library exception. decodeText parses text first and maps a
 * parse JsonError to nothing as well.
 */
#include "account/AccountSnapshot.hpp"

namespace brivel {

AccountSnapshot AccountSnapshot::fromJson(const json::Json& value) {
    json::requireObject(value, "account");
    return AccountSnapshot{
        .user = json::required<AccountUser>(value, "user"),
        .thisDevice = json::required<std::string>(value, "thisDevice"),
        .devices = json::required<std::vector<AccountDevice>>(value, "devices"),
    };
}

json::Json AccountSnapshot::toJson() const {
    json::Json out = json::Json::object();
    out["user"] = user.toJson();
    out["thisDevice"] = thisDevice;
    out["devices"] = json::write(devices);
    return out;
}

std::optional<AccountSnapshot> AccountSnapshot::decode(const json::Json& value) {
    try {
        return fromJson(value);
    } catch (const json::JsonError&) {
        return std::nullopt;
    } catch (const json::Json::exception&) {
        return std::nullopt;
    }
}

std::optional<AccountSnapshot> AccountSnapshot::decodeText(std::string_view text) {
    try {
        return decode(json::parse(text));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace brivel
