#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/AccountError.hpp"
#include "account/HttpTransport.hpp"
#include "base/Json.hpp"

// How account requests are written and how the server's replies become results or errors.
namespace brivel::accountApi {

// A reply object, or the error the user sees.
using Reply = std::variant<json::Json, AccountError>;

inline bool isError(const Reply& reply) { return reply.index() == 1; }
inline const AccountError& errorOf(const Reply& reply) { return std::get<1>(reply); }
inline const json::Json& objectOf(const Reply& reply) { return std::get<0>(reply); }

struct Call {
    std::string method;
    std::string path;  // already encoded
    std::optional<json::Json> body;
    std::optional<std::string> bearer;
    std::vector<std::pair<std::string, std::string>> extraHeaders;
};

HttpRequest makeRequest(std::string_view origin, const Call& call, double timeout);

// The status and body of a reply (or its absence) as the caller sees them.
Reply interpret(const std::optional<HttpResponse>& response);

// Escapes everything a single path segment may not hold as it is, "/" included, so an id
// can never reach another resource.
std::string percentEncodePathSegment(std::string_view text);

}  // namespace brivel::accountApi
