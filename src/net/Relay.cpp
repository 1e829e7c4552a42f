#include "net/Relay.hpp"

#include <memory>

#include "base/Crypto.hpp"
#include "base/Locked.hpp"

#ifndef BRIVEL_RELAY_URL
#error "BRIVEL_RELAY_URL must be defined by the build"
#endif

namespace brivel {

namespace {

constexpr std::string_view kTokenInfo = "brivel/relay-token";
constexpr std::string_view kTokenHeader = "X-Brivel-Token";

// A ws or wss URL with a non-empty authority and no path, query or fragment (a lone trailing
// slash is tolerated).
constexpr bool isRelayBase(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("wss://"))
        rest = url.substr(6);
    else if (url.starts_with("ws://"))
        rest = url.substr(5);
    else
        return false;
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) return false;
    for (char c : rest)
        if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\\' || c < 0x21 || c == 0x7f) return false;
    return true;
}

static_assert(isRelayBase(BRIVEL_RELAY_URL), "BRIVEL_RELAY_URL must be a ws:// or wss:// URL with a host and no path");

// Appends one path component, escaping what would otherwise split or end the path.
void appendPathComponent(std::string& url, std::string_view component) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!url.ends_with('/')) url += '/';
    for (unsigned char c : component) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0f];
        }
    }
}

using ProviderPtr = std::shared_ptr<const AccountTokenProvider>;

ProviderPtr noTokenProvider() {
    static const ProviderPtr none =
        std::make_shared<const AccountTokenProvider>([]() -> std::optional<std::string> { return std::nullopt; });
    return none;
}

// Callers copy the pointer under the lock and call outside it, so a slow provider never blocks a
// swap and a swapped-out provider stays alive until its last call returns.
Locked<ProviderPtr>& providerSlot() {
    static Locked<ProviderPtr> slot{noTokenProvider()};
    return slot;
}

}  // namespace

RelayCredentials relayCredentials(ByteView psk) {
    const Bytes key = crypto::hkdfSha256(psk, {}, bytesOf(kTokenInfo), 32);
    return {toHex(crypto::sha256(key)), toHex(key)};
}

const std::string& relayBase() {
    static const std::string base = BRIVEL_RELAY_URL;
    return base;
}

RelayRequest relayRequest(std::string_view role, ByteView psk) { return relayRequest(relayBase(), role, psk); }

RelayRequest relayRequest(std::string_view baseURL, std::string_view role, ByteView psk) {
    const auto credentials = relayCredentials(psk);
    RelayRequest request;
    request.url = std::string(baseURL);
    appendPathComponent(request.url, role);
    appendPathComponent(request.url, credentials.room);
    request.headers.emplace_back(kTokenHeader, credentials.token);
    if (auto token = accountToken()) request.headers.emplace_back("Authorization", "Bearer " + *token);
    return request;
}

void setAccountTokenProvider(AccountTokenProvider provider) {
    providerSlot().set(provider ? std::make_shared<const AccountTokenProvider>(std::move(provider))
                                : noTokenProvider());
}

std::optional<std::string> accountToken() {
    const ProviderPtr provider = providerSlot().get();
    return (*provider)();
}

}  // namespace brivel
