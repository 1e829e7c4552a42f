#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace brivel::testing {

namespace detail {
inline std::string procFile(pid_t pid, const char* name) {
    return (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/" + name;
}
}  // namespace detail

// The most resident memory process `pid` (0: this one) has held since it started or since its
// last resetPeakMemory; 0 when it cannot be read.
inline long peakMemoryBytes(pid_t pid = 0) {
    std::ifstream status(detail::procFile(pid, "status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return 0;
}

// Starts the peak of process `pid` (0: this one) anew from what it holds now; false when the
// kernel refused, and the peak still counts from the start.
inline bool resetPeakMemory(pid_t pid = 0) {
    std::ofstream clear(detail::procFile(pid, "clear_refs"));
    clear << "5" << std::flush;
    return clear.good();
}

}  // namespace brivel::testing
