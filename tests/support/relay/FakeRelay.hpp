#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.hpp"

namespace brivel::test {

// A relay server on loopback: WebSocket paths /<role>/<room> (role "host" or "viewer"), the
// token header's SHA-256 must equal the room, one host per room, the latest viewer of a room
// replaces the one before. It forwards binary messages between a room's host and viewer, tells
// the host "peer-joined" / "peer-left", closes the viewer on the host's "kick", and answers pings.
// Controls let a test make it misbehave. Runs on a thread of its own.
class FakeRelay {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: any free port
        // With both set the relay speaks wss with this certificate.
        std::string certificatePem;
        std::string privateKeyPem;
        // Whether it keeps what hosts send for receivedFromHost and the waits on it. A relay
        // that runs for hours (the dev stack's) forwards without keeping, or it grows by every
        // byte of every session.
        bool keepHostBytes = true;
    };

    struct Stats {
        int connections = 0;     // TCP connections accepted
        int hostsAccepted = 0;   // host upgrades accepted
        int viewersAccepted = 0;
        int refused = 0;         // upgrades answered with an HTTP error
        int pings = 0;           // pings received from any client
        int kicks = 0;
        int hostsOnline = 0;
    };

    FakeRelay();
    explicit FakeRelay(Options options);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port>" (or wss://<host>:<port> with a certificate).
    std::string baseURL(const std::string& host = "127.0.0.1") const;

    // Misbehaviour.
    void setRefuseUpgrades(bool refuse);    // answer upgrades with 503
    void setStopAnswering(bool silent);     // accept TCP connections but never read from them
    // Stops reading what hosts send (after the message being read), as a relay that cannot keep
    // up would: the hosts' sockets fill and their writes queue. Everything else goes on.
    void setHoldHostReads(bool hold);
    void closeHosts(std::uint16_t code);    // every host socket gets a close frame with the code
    void sendToHosts(const std::string& text);
    void sendBinaryToHosts(Bytes bytes);    // e.g. an oversized message
    // "peer-joined" and a binary message in one TCP write, as if the viewer spoke at once.
    void joinWithData(const std::string& room, Bytes bytes);

    Stats stats() const;
    // Everything the hosts sent as binary, in order, per room.
    Bytes receivedFromHost(const std::string& room) const;
    // The sizes of the binary messages the hosts sent, in order, per room.
    std::vector<std::size_t> hostMessageSizes(const std::string& room) const;
    // Waits (real time, with a deadline) until the condition on the stats holds.
    bool waitUntil(const std::function<bool(const Stats&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForHostBytes(const std::string& room, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Until what the room's host sent so far meets the condition.
    bool waitForHostBytes(const std::string& room, const std::function<bool(const Bytes&)>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brivel::test
