#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/HttpTransport.hpp"

namespace brivel::testing {

// A transport that answers from a script, or holds the request until the test answers it.
// Replies are scripted per "METHOD /path" (the URL after the origin); a scripted list is used in
// order and its last entry repeats. Completions run on the thread that answers.
class FakeHttpTransport final : public HttpTransport {
public:
    explicit FakeHttpTransport(std::string origin = "https://account.test") : origin_(std::move(origin)) {}

    void send(HttpRequest request, Completion completion) override;

    const std::string& origin() const { return origin_; }
    // A reply of nothing means "no response" (connection failure).
    void script(const std::string& route, std::vector<std::optional<HttpResponse>> replies);
    void script(const std::string& route, long status, std::string body) { script(route, {HttpResponse{status, std::move(body)}}); }
    // Responses and failures with their reasons, used the same way.
    void scriptResults(const std::string& route, std::vector<HttpResult> results);
    void unscript(const std::string& route);

    std::vector<HttpRequest> requests() const;
    std::vector<std::string> routes() const;  // "METHOD /path" of every request, in order
    size_t heldCount() const;
    // Answers the oldest held request.
    void completeHeld(std::optional<HttpResponse> response);

    std::string routeOf(const HttpRequest& request) const;

private:
    struct Held {
        HttpRequest request;
        Completion completion;
    };
    std::string origin_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<HttpResult>> scripts_;
    std::vector<HttpRequest> requests_;
    std::deque<Held> held_;
};

}  // namespace brivel::testing
