#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/SecureChannel.hpp"
#include "support/links/Recorder.hpp"

namespace brivel::testing {

struct ChannelRecord {
    int attached = 0;  // channels attached; each reports one close in the end
    int ready = 0;
    std::vector<SecureChannel::Packet> packets;
    std::vector<std::optional<std::string>> closes;
};

// What the secure channels attached to it reported, in order. It must outlive their queues'
// last callback.
class ChannelEvents : public Recorder<ChannelRecord> {
public:
    void attach(SecureChannel& channel);
    // Every attached channel has reported its end.
    bool waitAllClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

// The two ends of the tests' pairing: host "host-1" ("Studio Mac") and viewer "viewer-1"
// ("Ana's iPhone"), each finding `pairingKey` for the other's id and nothing for any other.
void playTestPair(SecureChannel& channel, const Bytes& pairingKey);

}  // namespace brivel::testing
