/*
 * Records every request, answers it from the route's scripted list when that list has entries, and
 * otherwise parks it with its completion until completeHeld answers the oldest. One mutex guards
 * the scripts, the records and the held queue. Each completion is called after the lock is
 * released, so it may send again or script the transport without deadlocking.
 */
#include "support/account/FakeHttpTransport.hpp"

namespace brivel::testing {

std::string FakeHttpTransport::routeOf(const HttpRequest& request) const {
    std::string path = request.url.rfind(origin_, 0) == 0 ? request.url.substr(origin_.size()) : request.url;
    return request.method + " " + path;
}

void FakeHttpTransport::send(HttpRequest request, Completion completion) {
    std::optional<HttpResult> reply;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto found = scripts_.find(routeOf(request));
        if (found != scripts_.end() && !found->second.empty()) {
            reply = found->second.front();
            // Popping only while more than one entry is left makes the last reply answer every
            // later request of the route; an empty list holds the request as if the route were
            // unscripted.
            if (found->second.size() > 1) found->second.pop_front();
        } else {
            held_.push_back({std::move(request), std::move(completion)});
            return;
        }
    }
    completion(*reply);
}

namespace {
HttpResult resultOf(std::optional<HttpResponse> response) {
    if (response) return *response;
    return HttpFailure{HttpFailure::Kind::unreachable, "Could not connect to server"};
}
}  // namespace

void FakeHttpTransport::script(const std::string& route, std::vector<std::optional<HttpResponse>> replies) {
    std::vector<HttpResult> results;
    for (auto& reply : replies) results.push_back(resultOf(std::move(reply)));
    scriptResults(route, std::move(results));
}

void FakeHttpTransport::scriptResults(const std::string& route, std::vector<HttpResult> results) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier list of the route, even a partly used one.
    scripts_[route] = std::deque<HttpResult>(results.begin(), results.end());
}

void FakeHttpTransport::unscript(const std::string& route) {
    std::lock_guard lock(mutex_);
    scripts_.erase(route);
}

std::vector<HttpRequest> FakeHttpTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeHttpTransport::routes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : requests_) out.push_back(routeOf(request));
    return out;
}

size_t FakeHttpTransport::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void FakeHttpTransport::completeHeld(std::optional<HttpResponse> response) {
    Held next;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return;
        next = std::move(held_.front());
        held_.pop_front();
    }
    next.completion(resultOf(std::move(response)));
}

}  // namespace brivel::testing
