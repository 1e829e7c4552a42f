#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string_view>

namespace brivel {

// How a viewer reached the host. Declaration order is the transport order: usb < lan < relay.
enum class TransportKind { usb, lan, relay };

inline constexpr std::array<TransportKind, 3> kAllTransportKinds{TransportKind::usb, TransportKind::lan,
                                                                  TransportKind::relay};

constexpr std::string_view rawValue(TransportKind kind) {
    switch (kind) {
        case TransportKind::usb: return "usb";
        case TransportKind::lan: return "lan";
        case TransportKind::relay: return "relay";
    }
    return "";
}

inline std::optional<TransportKind> transportKindFromRaw(std::string_view raw) {
    for (auto kind : kAllTransportKinds)
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

// The word shown to the user, and used in log lines and reason texts.
constexpr std::string_view label(TransportKind kind) {
    switch (kind) {
        case TransportKind::usb: return "USB";
        case TransportKind::lan: return "Wi-Fi";
        case TransportKind::relay: return "Internet";
    }
    return "";
}

}  // namespace brivel
