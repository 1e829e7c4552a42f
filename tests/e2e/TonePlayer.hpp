#pragma once

#include <atomic>
#include <cstdio>
#include <thread>

namespace brivel::e2e {

// A sine tone on the sound server's default output (the test server's null sink), played by
// pacat from a thread of its own until the object goes. The pipe paces the writes: pacat reads
// only as fast as the sink plays.
class TonePlayer {
public:
    static constexpr int kRate = 48000;

    TonePlayer(double hertz, float amplitude);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    bool started() const { return player_ != nullptr; }

private:
    void play();

    const double hertz_;
    const float amplitude_;
    FILE* player_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace brivel::e2e
