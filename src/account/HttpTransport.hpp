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

// Carries one request to the server. The completion runs exactly once, on a thread of the
// transport's choosing, with the response, or with nothing when none arrived (no connection,
// time-out, TLS failure, transport shut down).
class HttpTransport {
public:
    using Completion = std::function<void(std::optional<HttpResponse>)>;
    virtual ~HttpTransport() = default;
    virtual void send(HttpRequest request, Completion completion) = 0;
};

using HttpTransportPtr = std::shared_ptr<HttpTransport>;

}  // namespace brivel
