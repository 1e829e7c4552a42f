/*
 * Fetches the account snapshot with a blocking HTTP GET that sends the token as a bearer header.
 * It returns either the decoded snapshot or a readable error. findHost picks the host device from
 * the snapshot. pairingKeyFor passes that host to derivePairingKey together with the viewer's
 * private key and device ID.
 */
#include "viewer/ViewerAccount.hpp"

#include <future>

#include "account/CurlHttpTransport.hpp"
#include "account/PairingKey.hpp"
#include "base/Json.hpp"

namespace brivel::tools {

std::variant<AccountSnapshot, std::string> fetchAccount(const std::string& origin, const std::string& token) {
    CurlHttpTransport transport;
    HttpRequest request;
    request.url = origin + "/api/account";
    request.headers = {{"Authorization", "Bearer " + token}};
    request.timeout = 15;
    std::promise<HttpResult> reply;
    transport.send(std::move(request), [&reply](HttpResult result) { reply.set_value(std::move(result)); });
    // get() blocks this thread until the transport runs the callback that fulfils the promise.
    const auto result = reply.get_future().get();
    const auto& response = result.response;
    if (!response) return "no answer from " + origin + ": " + result.failure.reason;
    // Any status outside 200–299 becomes an error that carries the response body.
    if (response->status < 200 || response->status > 299)
        return "the account server answered " + std::to_string(response->status) + ": " + response->body;
    auto account = AccountSnapshot::decodeText(response->body);
    if (!account) return std::string("the account server sent no account");
    return *account;
}

std::optional<AccountDevice> findHost(const AccountSnapshot& account, const std::optional<std::string>& hostID) {
    std::optional<AccountDevice> found;
    for (const AccountDevice& device : account.devices) {
        // With an ID given, devices match by ID; without one, any Mac matches. A second match
        // yields nullopt, the same result as no match.
        if (hostID ? device.id == *hostID : device.platform == AccountDevice::Platform::mac) {
            if (found) return std::nullopt;  // several Macs: the caller must name one
            found = device;
        }
    }
    return found;
}

std::optional<Bytes> pairingKeyWith(const ViewerIdentity& viewer, const AccountDevice& host) {
    // The viewer side is always described to the key derivation as an iPhone.
    return derivePairingKey(viewer.privateKey, viewer.deviceID, AccountDevice::Platform::iphone, host.id, host.publicKey);
}

std::optional<Bytes> pairingKeyFor(const AccountSnapshot& account, const ViewerIdentity& viewer,
                                   const std::optional<std::string>& hostID) {
    auto host = findHost(account, hostID);
    // A missing or ambiguous host yields no key.
    return host ? pairingKeyWith(viewer, *host) : std::nullopt;
}

}  // namespace brivel::tools
