#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace brivel::test {

// While it lives, DISPLAY names the X server of another test variable (the wide Xvfb, the
// dummy-driver Xorg); nothing changes when that variable is unset.
struct OnServer {
    std::optional<std::string> saved;
    explicit OnServer(const char* variable) {
        const char* other = std::getenv(variable);
        if (!other || !*other) return;
        if (const char* display = std::getenv("DISPLAY")) saved = display;
        setenv("DISPLAY", other, 1);
    }
    ~OnServer() {
        if (saved) setenv("DISPLAY", saved->c_str(), 1);
    }
};

// What `xrandr --listmonitors` prints for the server DISPLAY names.
inline std::string listMonitors() {
    std::string out;
    FILE* pipe = popen("xrandr --listmonitors 2>&1", "r");
    if (!pipe) return out;
    std::array<char, 256> chunk;
    while (fgets(chunk.data(), int(chunk.size()), pipe)) out += chunk.data();
    pclose(pipe);
    return out;
}

// Asks until the condition holds or the limit has passed: for what another process does.
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace brivel::test
