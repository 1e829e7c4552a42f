/*
 * Converts platforms to and from their wire strings, and devices to and from JSON objects.
 * fromJson first checks that the value is an object, then resolves the platform before any other
 * field, so an unknown string throws a JsonError that names it. The remaining fields are required
 * except model; toJson writes the same keys back, with model going through putOptional.
 */
#include "account/AccountDevice.hpp"

namespace brivel {

const char* rawValue(AccountDevice::Platform platform) {
    switch (platform) {
        case AccountDevice::Platform::mac: return "mac";
        case AccountDevice::Platform::iphone: return "iphone";
        case AccountDevice::Platform::ipad: return "ipad";
    }
    // Reached only for a value outside the three enumerators, which falls back to "mac".
    return "mac";
}

std::optional<AccountDevice::Platform> platformFromRawValue(std::string_view text) {
    // Matching goes through rawValue, so both directions share one set of strings: "ipad" gives
    // Platform::ipad, while "iPad" gives nothing.
    for (auto platform : {AccountDevice::Platform::mac, AccountDevice::Platform::iphone, AccountDevice::Platform::ipad})
        if (text == rawValue(platform)) return platform;
    return std::nullopt;
}

AccountDevice AccountDevice::fromJson(const json::Json& value) {
    json::requireObject(value, "device");
    const auto platformText = json::required<std::string>(value, "platform");
    const auto platform = platformFromRawValue(platformText);
    if (!platform) throw json::JsonError("unknown platform \"" + platformText + "\"");
    return AccountDevice{
        .id = json::required<std::string>(value, "id"),
        .name = json::required<std::string>(value, "name"),
        .platform = *platform,
        .model = json::optional<std::string>(value, "model"),
        .publicKey = json::required<std::string>(value, "publicKey"),
        .lastSeen = json::required<double>(value, "lastSeen"),
        .online = json::required<bool>(value, "online"),
    };
}

json::Json AccountDevice::toJson() const {
    json::Json out = json::Json::object();
    out["id"] = id;
    out["name"] = name;
    out["platform"] = rawValue(platform);
    json::putOptional(out, "model", model);
    out["publicKey"] = publicKey;
    out["lastSeen"] = json::number(lastSeen);
    out["online"] = online;
    return out;
}

}  // namespace brivel
