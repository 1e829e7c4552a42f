#pragma once

#include <memory>
#include <string>

#include "account/HttpTransport.hpp"

namespace brivel {

// HTTP(S) on libcurl, every transfer driven by one worker thread of its own. Certificates are
// always verified and TLS is 1.2 or later; there are no cookies, caches or stored credentials.
// A failure carries curl's own words (for a refused certificate, why it was refused).
class CurlHttpTransport final : public HttpTransport {
public:
    struct Options {
        double idleTimeout = 15;  // seconds without progress (also the connect limit)
        std::string caFile;       // extra trust anchors (tests); empty: the system's
    };

    CurlHttpTransport();
    explicit CurlHttpTransport(Options options);
    // Ends every transfer still running; their completions get no response.
    ~CurlHttpTransport() override;

    void send(HttpRequest request, Completion completion) override;

private:
    struct Worker;
    std::shared_ptr<Worker> worker_;
};

}  // namespace brivel
