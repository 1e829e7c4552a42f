/*
 * Sorts each HTTP result into a state text and logs a line only when that text differs from the
 * last one stored.
 */
#include "account/ServerReachability.hpp"

#include <optional>

#include "base/Log.hpp"

namespace brivel {

namespace {
constexpr const char* kUnreachable = "unreachable";
constexpr const char* kServerError = "server error";
constexpr const char* kTlsPrefix = "tls: ";
}  // namespace

void ServerReachability::note(const HttpResult& result) {
    std::string state;
    std::string line;
    if (result.response) {
        const long status = result.response->status;
        // Any other status, even 404, leaves the state empty, which counts as reachable.
        if (status >= 500 && status <= 599) {
            state = kServerError;
            line = "Account server error: HTTP " + std::to_string(status);
        }
    } else {
        switch (result.failure.kind) {
            case HttpFailure::Kind::abandoned:
                return;  // the host is shutting down; the server did nothing
            case HttpFailure::Kind::unreachable:
                state = kUnreachable;
                line = "Account server unreachable: " + result.failure.reason;
                break;
            case HttpFailure::Kind::tlsRefused:
                // The reason is part of the state, so a different TLS reason logs again.
                state = kTlsPrefix + result.failure.reason;
                line = "Account server TLS handshake failed: " + result.failure.reason;
                break;
        }
    }
    // Comparing and storing under one lock means two threads noting the same change log it once.
    const bool changed = state_.with([&](std::string& last) {
        if (last == state) return false;
        // The stored state starts empty, so only a move from a failure to empty gets here with an
        // empty state.
        if (state.empty()) line = "Account server reachable again";
        last = state;
        return true;
    });
    if (changed) log::info(line);
}

}  // namespace brivel
