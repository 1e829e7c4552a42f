#pragma once

#include <cstdint>
#include <string>

#include "net/TransportKind.hpp"
#include "net/Wire.hpp"

namespace brivel {

// What the rest of the program sees of one live session, published on every state change and
// once a second with the measured rates.
struct SessionSnapshot {
    std::string viewerName;
    TransportKind transport = TransportKind::lan;
    SessionMode mode = SessionMode::view;
    int fps = 0;
    double mbps = 0;
    int width = 0;
    int height = 0;
    std::string codec;
    std::uint32_t displayID = 0;
    bool connected = true;
    bool audio = false;
    bool isVirtual = false;  // the session shows an extra virtual display

    bool operator==(const SessionSnapshot&) const = default;
};

}  // namespace brivel
