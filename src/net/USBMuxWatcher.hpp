#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Queue.hpp"
#include "net/FDLink.hpp"
#include "net/UsbmuxPacket.hpp"

namespace brivel {

// The usbmuxd client: listens for attached USB devices and keeps one tunnel open to the viewer
// app's port on each, handing every tunnel out as a byte link. Its state lives on its own queue.
class USBMuxWatcher final : public std::enable_shared_from_this<USBMuxWatcher> {
public:
    struct Device {
        std::int64_t id = 0;
        std::string serial;
        bool operator==(const Device&) const = default;
    };

    using BlockingRunner = std::function<void(std::function<void()>)>;

    struct Options {
        std::string socketPath = "/var/run/usbmuxd";
        QueuePtr queue;               // default: a queue of its own, "brivel.usbmux"
        BlockingRunner runBlocking;   // where the blocking Connect exchange runs; default: a shared pool
    };

    static constexpr double kListenRetryDelay = 3.0;
    static constexpr double kListenReconnectDelay = 2.0;
    static constexpr double kConnectRetryDelay = 0.5;
    static constexpr double kQuickDeathLifetime = 3.0;
    static constexpr int kReplyTimeoutSeconds = 2;

    static std::shared_ptr<USBMuxWatcher> make();
    static std::shared_ptr<USBMuxWatcher> make(Options options);

    // Both are called on queue(); set them before start().
    std::function<void(std::shared_ptr<FDLink>, Device)> onLink;
    std::function<void(std::vector<Device>)> onDevicesChanged;

    void start();
    const QueuePtr& queue() const { return queue_; }

    // The wait before the next tunnel attempt after `quickDeaths` short-lived tunnels in a row.
    static double retryDelay(int quickDeaths);

    // The Connect exchange, blocking: a descriptor that is now a raw stream to the device's
    // port, or nothing. Public for the tests of the exchange itself.
    static std::optional<int> tunnel(const std::string& socketPath, std::int64_t deviceID, std::uint16_t port);

private:
    explicit USBMuxWatcher(Options options);

    void openListener();
    void listenerEnded(const std::shared_ptr<FDLink>& listener);
    void parseListener();
    void handle(const usbmux::Message& message);
    void attempt(std::int64_t id);
    void connected(std::int64_t id, std::optional<int> fd);
    void tunnelEnded(std::int64_t id, double startTime);
    void publishDevices();
    void after(double seconds, std::function<void(USBMuxWatcher&)> task);

    std::string socketPath_;
    QueuePtr queue_;
    BlockingRunner runBlocking_;
    std::shared_ptr<FDLink> listener_;
    usbmux::PacketReader buffer_;
    std::map<std::int64_t, Device> devices_;
    std::set<std::int64_t> tunnels_;
    std::set<std::int64_t> attempting_;
    std::map<std::int64_t, int> quickFailures_;
};

}  // namespace brivel
