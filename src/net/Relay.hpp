#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Bytes.hpp"

// What the host needs to meet a viewer at the relay: a room and a token that both ends derive
// from their shared pairing key (the relay never sees the key), and the request that opens the
// host's relay socket.
namespace brivel {

// Both 64 lower-case hex characters.
struct RelayCredentials {
    std::string room;
    std::string token;

    bool operator==(const RelayCredentials&) const = default;
};

// token = HKDF-SHA256(psk, empty salt, "brivel/relay-token", 32 bytes), room = SHA-256 of those
// 32 bytes. Any key works, an empty one included.
RelayCredentials relayCredentials(ByteView psk);

// A WebSocket request as a plain value: built once per relay host and reused for every
// reconnection, so a token that appears later does not reach it.
struct RelayRequest {
    using Headers = std::vector<std::pair<std::string, std::string>>;

    std::string url;
    Headers headers;
    double timeout = 60.0;  // seconds

    bool operator==(const RelayRequest&) const = default;
};

// The compiled-in relay base URL (BRIVEL_RELAY_URL): a ws or wss URL with a host and no path.
const std::string& relayBase();

// The base URL followed by the path components `role` and the room, with the header
// "X-Brivel-Token" and, when the account-token provider has a token, "Authorization".
RelayRequest relayRequest(std::string_view role, ByteView psk);
// The same against another base URL (loopback relays in tests and tools).
RelayRequest relayRequest(std::string_view baseURL, std::string_view role, ByteView psk);

// Supplies the signed-in account's bearer token. Replaceable at any time from any thread; the
// default (and an empty function) gives no token.
using AccountTokenProvider = std::function<std::optional<std::string>()>;
void setAccountTokenProvider(AccountTokenProvider provider);
std::optional<std::string> accountToken();

}  // namespace brivel
