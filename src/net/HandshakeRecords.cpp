/*
 * Converts the handshake records to and from JSON objects. Each toJson writes fields under their
 * own names and adds an optional field's key only when it has a value. Each fromJson rejects a
 * non-object, throws on a missing required key and builds the record by brace initialization.
 */
#include "net/HandshakeRecords.hpp"

namespace brivel {

using json::Json;

Json HostHello::toJson() const {
    // The nonce goes through json::write, the Bytes encoding that json::required<Bytes> reads back
    // in fromJson.
    return Json{{"v", v}, {"hostID", hostID}, {"hostName", hostName}, {"nonce", json::write(nonce)}};
}

HostHello HostHello::fromJson(const Json& value) {
    json::requireObject(value, "HostHello");
    return {json::required<std::int64_t>(value, "v"), json::required<std::string>(value, "hostID"),
            json::required<std::string>(value, "hostName"), json::required<Bytes>(value, "nonce")};
}

Json ViewerHello::toJson() const {
    Json object{{"v", v}, {"viewerName", viewerName}, {"nonce", json::write(nonce)}};
    json::putOptional(object, "pairID", pairID);
    return object;
}

ViewerHello ViewerHello::fromJson(const Json& value) {
    json::requireObject(value, "ViewerHello");
    // Values are listed in the struct's field order, with pairID second, because the braces fill
    // the fields by position.
    return {json::required<std::int64_t>(value, "v"), json::optional<std::string>(value, "pairID"),
            json::required<std::string>(value, "viewerName"), json::required<Bytes>(value, "nonce")};
}

Json Reject::toJson() const {
    Json object{{"reason", reason}};
    json::putOptional(object, "code", code);
    return object;
}

Reject Reject::fromJson(const Json& value) {
    json::requireObject(value, "Reject");
    return {json::required<std::string>(value, "reason"), json::optional<std::string>(value, "code")};
}

}  // namespace brivel
