#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brivel {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // none: the request carries no body and no Content-Type
    double timeout = 60;              // seconds for the whole exchange

    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return &value;
        return nullptr;
    }
};

struct HttpResponse {
    long status = 0;  // 0 when the reply was not HTTP
    std::string body;
};

// Why no response arrived.
struct HttpFailure {
    enum class Kind {
        unreachable,  // no connection, time-out, a transfer that broke off
        tlsRefused,   // the TLS handshake failed: the server's certificate or name, or the protocol
        abandoned,    // the transport shut down first
    };
    Kind kind = Kind::unreachable;
    std::string reason;  // in the HTTP library's words, for the log
};

// A response, or the reason none came.
struct HttpResult {
    std::optional<HttpResponse> response;
    HttpFailure failure;  // meaningful only without a response

    HttpResult(HttpResponse reply) : response(std::move(reply)) {}
    HttpResult(HttpFailure why) : failure(std::move(why)) {}
};

// Carries one request to the server. The completion runs exactly once, on a thread of the
// transport's choosing, with the response, or with the reason none arrived (no connection,
// time-out, TLS failure, transport shut down).
class HttpTransport {
public:
    using Completion = std::function<void(HttpResult)>;
    virtual ~HttpTransport() = default;
    virtual void send(HttpRequest request, Completion completion) = 0;
};

using HttpTransportPtr = std::shared_ptr<HttpTransport>;

}  // namespace brivel
