#pragma once

#include <string>

#include "account/HttpTransport.hpp"
#include "base/Locked.hpp"

namespace brivel {

// Tells the host log when the account server stops answering, answers with a server error (5xx)
// or fails our TLS checks, and when it answers again: once per change of state, never once per
// request, so a refresh every 20 seconds against a server that is down writes one line. A TLS
// failure names its reason; another reason is another state. Safe to call from any thread.
class ServerReachability {
public:
    void note(const HttpResult& result);

private:
    Locked<std::string> state_;  // the last state written; empty: the server answers
};

}  // namespace brivel
