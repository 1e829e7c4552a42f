#pragma once

// What the benchmarks print their figures with.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace brivel::bench {

// The value below which `fraction` of the values lie (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = std::size_t(std::ceil(fraction * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline double median(const std::vector<double>& values) { return percentile(values, 0.5); }

inline const char* verdict(bool meets) { return meets ? "meets" : "MISSES"; }

// The machine's 1-minute load average: the figures are only as quiet as the machine was.
inline std::string loadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (!file) return "unknown";
    char text[32] = {};
    const bool read = std::fscanf(file, "%31s", text) == 1;
    std::fclose(file);
    return read ? text : "unknown";
}

}  // namespace brivel::bench
