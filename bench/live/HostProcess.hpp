#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivel::bench {

// The real host program as a child of the benchmark, so the memory and CPU time read from
// /proc are the host's alone. It inherits the environment (DISPLAY, the session bus of the
// keyring the dev stack signed it into, PULSE_SERVER) and writes its log to a file.
class HostProcess {
public:
    // threadCpuSeconds()'s name for the main thread, whatever the program is called.
    static constexpr const char* kMainThreadName = "main";

    // Starts `program` with `arguments`; nothing (and `error` says why) when it cannot be spawned.
    static std::unique_ptr<HostProcess> spawn(const std::string& program, const std::string& logPath,
                                              std::string& error, const std::vector<std::string>& arguments = {});
    ~HostProcess();  // stops it when still running
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    // The TCP port the host listens on (its LAN listener); nothing until it listens.
    std::optional<std::uint16_t> listeningPort() const;
    // VmRSS and VmHWM (the peak) in megabytes (10^6 bytes).
    std::optional<double> residentMegabytes() const;
    std::optional<double> peakResidentMegabytes() const;
    // User plus system time of every thread so far, in seconds.
    std::optional<double> cpuSeconds() const;
    // CPU seconds so far of the threads now running, summed by thread name (nanosecond
    // precision where the kernel keeps scheduler statistics).
    std::map<std::string, double> threadCpuSeconds() const;

    // SIGTERM, then SIGKILL when it has not ended within `graceSeconds`; its exit status text.
    std::string stop(double graceSeconds = 5);

private:
    explicit HostProcess(pid_t pid) : pid_(pid) {}
    std::optional<double> statusMegabytes(const std::string& field) const;

    pid_t pid_;
    std::optional<int> exitStatus_;
};

}  // namespace brivel::bench
