/*
 * Plays a continuous sine through a pacat child process. The constructor ignores SIGPIPE, opens
 * the pipe, and starts a thread only if the pipe opened. That thread writes 50 ms chunks until
 * stopping_ is set or a write comes up short. The destructor sets the flag, joins the thread and
 * only then closes the pipe, so the thread never writes to a closed stream.
 */
#include "TonePlayer.hpp"

#include <csignal>
#include <cmath>
#include <numbers>
#include <vector>

namespace brivel::e2e {

TonePlayer::TonePlayer(double hertz, float amplitude) : hertz_(hertz), amplitude_(amplitude) {
    // A player that dies must fail the write, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // The format arguments must match what play() writes: interleaved float32 stereo at kRate.
    player_ = popen("pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=100", "w");
    if (player_) thread_ = std::thread([this] { play(); });
}

TonePlayer::~TonePlayer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (player_) pclose(player_);
}

void TonePlayer::play() {
    // kRate / 20 is 2400 frames, 50 ms; the buffer holds two floats per frame.
    constexpr int kChunkFrames = kRate / 20;
    std::vector<float> chunk(std::size_t(kChunkFrames) * 2);
    for (long frame = 0; !stopping_;) {
        for (int i = 0; i < kChunkFrames; ++i, ++frame) {
            // Taking frame modulo kRate keeps the sine's argument small however long the tone
            // plays.
            const float value = amplitude_ * float(std::sin(2 * std::numbers::pi * hertz_ * double(frame % kRate) / kRate));
            chunk[std::size_t(i) * 2] = chunk[std::size_t(i) * 2 + 1] = value;
        }
        // With SIGPIPE ignored, a dead pacat shows up as a short write, and that short write ends
        // the thread.
        if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), player_) != chunk.size()) return;
    }
}

}  // namespace brivel::e2e
