#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Bytes.hpp"
#include "base/Json.hpp"

// The plain-JSON records that open a secure channel, before any key exists. Keys are the field
// names, key order is free, unknown keys are ignored, a missing required key fails decoding and
// an absent optional leaves no key behind.
namespace brivel {

// The one protocol version both ends speak.
inline constexpr std::int64_t kProtocolVersion = 2;

// What the host says first: who it is, and its half of the key-derivation salt.
struct HostHello {
    std::int64_t v = kProtocolVersion;
    std::string hostID;
    std::string hostName;
    Bytes nonce;

    bool operator==(const HostHello&) const = default;
    json::Json toJson() const;
    static HostHello fromJson(const json::Json& value);  // throws json::JsonError
};

// The viewer's answer: which pairing it claims, its name, and its half of the salt.
struct ViewerHello {
    std::int64_t v = kProtocolVersion;
    std::optional<std::string> pairID;
    std::string viewerName;
    Bytes nonce;

    bool operator==(const ViewerHello&) const = default;
    json::Json toJson() const;
    static ViewerHello fromJson(const json::Json& value);
};

// Why one end refuses the other: a text for the user and, optionally, a machine-readable cause.
struct Reject {
    std::string reason;
    std::optional<std::string> code;

    bool operator==(const Reject&) const = default;
    json::Json toJson() const;
    static Reject fromJson(const json::Json& value);
};

// The UTF-8 JSON text of a record; nothing when it cannot be written (invalid UTF-8).
template <json::JsonRecord Record>
std::optional<std::string> encodeRecord(const Record& record) {
    try {
        return json::dump(record.toJson());
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// The record in a frame payload; nothing when the payload is not that record.
template <json::JsonRecord Record>
std::optional<Record> decodeRecord(ByteView payload) {
    try {
        return Record::fromJson(json::parse(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace brivel
