#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivel::test {

// A usbmuxd on a Unix socket of its own: answers Listen, sends Attached/Detached events to every
// Listen connection, and answers Connect by turning the connection into a raw pipe whose other
// end (the device's side) the test takes with takeTunnel(). Controls let a test make it
// misbehave. Runs on a thread of its own.
class FakeUsbmuxd {
public:
    struct ConnectRequest {
        std::int64_t deviceID = 0;
        std::int64_t portNumber = 0;
        std::string progName;
        std::string clientVersion;
    };

    struct Stats {
        int listenRequests = 0;
        int listenConnectionsOpen = 0;
        std::vector<ConnectRequest> connects;
    };

    // Path: a fresh socket in a temporary folder unless given.
    explicit FakeUsbmuxd(std::string path = {});
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    const std::string& path() const;

    // Events to every Listen connection. Without serial the "SerialNumber" key is left out.
    void attach(std::int64_t id, std::optional<std::string> serial = "serial-1", const std::string& connectionType = "USB");
    void detach(std::int64_t id);
    // How the next events are written: each packet cut in two writes, or the next `count`
    // packets gathered into one write.
    void splitNextEvent();
    void coalesceNextEvents(int count);
    // Raw damage on the Listen connections.
    void sendMalformedLength(std::uint32_t length);
    void sendNonDictionaryPayload();
    void dropListenConnections();

    // Connect handling: reply with this "Number" (0 connects), reply late, or not at all.
    void setConnectResult(std::int64_t number);
    void setConnectReplyDelay(std::chrono::milliseconds delay);
    // Ends every open tunnel now.
    void killTunnels();

    // The device's end of the next tunnel: a connected descriptor the caller owns.
    std::optional<int> takeTunnel(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    Stats stats() const;
    bool waitUntil(const std::function<bool(const Stats&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brivel::test
