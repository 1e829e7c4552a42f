/*
 * Builds HTTP requests for account calls and turns responses into either a reply object or an
 * error the user sees. makeRequest appends the already-encoded path to the origin and defaults the
 * method to GET. A body becomes JSON text with a Content-Type header, followed by the bearer
 * header and then any extra headers. interpret maps a missing response to the unreachable message,
 * and a status outside 200–299 to the server's "error" string or the generic message. Any other
 * status yields the parsed object.
 */
#include "account/AccountApi.hpp"

#include <cstring>

namespace brivel::accountApi {

namespace {

bool isUnreservedOrSegmentSafe(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // The '\0' test is needed because strchr matches the terminator, so NUL would otherwise pass
    // as safe; this way it comes out as %00.
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

json::Json parseObjectOrEmpty(const std::string& body) {
    try {
        json::Json value = json::parse(body);
        if (value.is_object()) return value;
    } catch (const json::JsonError&) {
    }
    // A body that is not JSON, or is JSON but not an object, becomes an empty object, so callers
    // can always look members up.
    return json::Json::object();
}

}  // namespace

HttpRequest makeRequest(std::string_view origin, const Call& call, double timeout) {
    HttpRequest request;
    request.method = call.method.empty() ? "GET" : call.method;
    request.url = std::string(origin) + call.path;
    request.timeout = timeout;
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json::dump(*call.body);
    }
    if (call.bearer) request.headers.emplace_back("Authorization", "Bearer " + *call.bearer);
    for (const auto& header : call.extraHeaders) request.headers.push_back(header);
    return request;
}

Reply interpret(const std::optional<HttpResponse>& response) {
    if (!response) return AccountError{accountMessages::unreachable, false};
    json::Json object = parseObjectOrEmpty(response->body);
    if (response->status < 200 || response->status > 299) {
        // Only 401 marks the sign-in invalid; for example 403 or 500 keep signedOut false.
        const bool signedOut = response->status == 401;
        auto found = object.find("error");
        if (found != object.end() && found->is_string()) return AccountError{found->get<std::string>(), signedOut};
        return AccountError{accountMessages::generic, signedOut};
    }
    return object;
}

std::string percentEncodePathSegment(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isUnreservedOrSegmentSafe(c)) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            // High nibble, then low nibble: '/' (0x2F) becomes %2F and a space (0x20) becomes %20.
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

}  // namespace brivel::accountApi
