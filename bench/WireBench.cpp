// Baseline costs of the wire model on the per-event paths: control messages are encoded and
// decoded once per input event, and Base64 carries clipboard images and cursor PNGs.
#include <benchmark/benchmark.h>

#include <string>

#include "base/Bytes.hpp"
#include "net/ControlMessage.hpp"

namespace brivel {
namespace {

// The cheapest per-event message, a pointer move carrying two doubles, measures the fixed overhead
// of encoding and decoding.
ControlMessage pointerMove() { return ControlMessage::PointerMove{0.4183, 0.7251}; }

ControlMessage hostInfo() {
    // A host description with three displays; the last argument repeats the second display's id,
    // so the benchmark covers a nested message with strings and several list entries.
    return ControlMessage::HostInfo{"Studio Mac",
                                    {{69733382, "Built-in Retina Display", 1512, 982},
                                     {724042646, "DELL U2723QE", 3840, 2160},
                                     {2077750265, "Display", 2388, 1668}},
                                    724042646};
}

// Times encoding alone and records no byte count, so the report gives time per message only.
void encode(benchmark::State& state, const ControlMessage& message) {
    for (auto _ : state) benchmark::DoNotOptimize(message.encode());
}

void decode(benchmark::State& state, const ControlMessage& message) {
    // The text is encoded once before the loop so that only decoding is timed, and throughput is
    // counted in bytes of encoded text.
    const std::string text = message.encode();
    for (auto _ : state) benchmark::DoNotOptimize(ControlMessage::decode(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

BENCHMARK_CAPTURE(encode, pointerMove, pointerMove());
BENCHMARK_CAPTURE(decode, pointerMove, pointerMove());
BENCHMARK_CAPTURE(encode, hostInfo3Displays, hostInfo());
BENCHMARK_CAPTURE(decode, hostInfo3Displays, hostInfo());

Bytes oneMebibyte() {
    // 1 << 20 gives 1,048,576 bytes.
    Bytes bytes(1 << 20);
    std::uint32_t x = 0x12345678;
    for (auto& byte : bytes) {
        // A linear congruential step with a fixed seed gives the same noisy bytes on every run;
        // only the top byte is kept because the low bits of such a generator repeat with short
        // periods.
        x = x * 1664525u + 1013904223u;
        byte = std::uint8_t(x >> 24);
    }
    return bytes;
}

void base64Encode1MiB(benchmark::State& state) {
    const Bytes bytes = oneMebibyte();
    for (auto _ : state) benchmark::DoNotOptimize(base64Encode(bytes));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(base64Encode1MiB);

void base64Decode1MiB(benchmark::State& state) {
    // The input is built before the loop; throughput is counted in the 1 MiB of decoded bytes
    // rather than the longer text, so it reads on the same scale as the encode benchmark.
    const std::string text = base64Encode(oneMebibyte());
    for (auto _ : state) benchmark::DoNotOptimize(base64Decode(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(1 << 20));
}
BENCHMARK(base64Decode1MiB);

}  // namespace
}  // namespace brivel
