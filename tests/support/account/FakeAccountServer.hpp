#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountDevice.hpp"

namespace brivel::testing {

// The account server on loopback: every endpoint of the account API, with accounts, registered
// devices and their public keys, e-mail codes, QR links and bearer tokens held in memory. Tests
// (and the developer stack) steer it: approve a link, revoke a token, script a reply, delay a
// reply, read the requests it saw. Runs on a thread of its own; every control is thread-safe.
class FakeAccountServer {
public:
    struct Options {
        std::uint16_t port = 0;  // 0: any free port
        // With both set, the server speaks HTTPS only (PEM files).
        std::string certificateFile;
        std::string privateKeyFile;
        // The newest TLS version the server accepts, as OpenSSL numbers it (TLS1_1_VERSION...);
        // 0: no limit.
        int maxTlsVersion = 0;
    };

    struct RecordedRequest {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        std::optional<std::string> header(const std::string& lowerName) const;
    };

    FakeAccountServer();
    explicit FakeAccountServer(Options options);
    ~FakeAccountServer();
    FakeAccountServer(const FakeAccountServer&) = delete;
    FakeAccountServer& operator=(const FakeAccountServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string origin() const;

    // Accounts and devices.
    // Creates the account if needed and returns its user id.
    std::string createAccount(const std::string& email, std::optional<std::string> name = {});
    // Registers a device on the account and returns a token for it (what a signed-in phone holds).
    std::string addDevice(const std::string& email, const AccountDevice& device);
    std::vector<AccountDevice> devices(const std::string& email) const;
    std::optional<std::string> accountName(const std::string& email) const;
    bool hasAccount(const std::string& email) const;

    // Sign-in.
    // The code last e-mailed to that address.
    std::optional<std::string> emailCode(const std::string& email) const;
    // Approves the pending link with that code on behalf of the account; "approvedBy" carries the
    // approver's name unless it is empty.
    bool approveLink(const std::string& code, const std::string& email, const std::string& approverName);
    void expireLinks();

    // Tokens.
    void revokeToken(const std::string& token);
    std::vector<std::string> liveTokens() const;

    // Scripts: the next replies of one route ("METHOD /path", the path without query) ignore the
    // server's state. Each scripted reply is used once; `sticky` keeps the last one.
    void script(const std::string& route, int status, std::string body, bool sticky = false);
    void clearScripts();
    // Holds every reply of that route for the given seconds (0 removes the delay).
    void delay(const std::string& route, double seconds);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& route) const;
    // Waits until `count` requests of the route have arrived; false when the deadline passed first.
    bool waitForRequests(const std::string& route, std::size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct State;  // opaque: the accounts, tokens and scripts the connections share

private:
    struct Runner;
    std::shared_ptr<State> state_;
    std::unique_ptr<Runner> runner_;
};

}  // namespace brivel::testing
