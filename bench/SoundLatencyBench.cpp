// How soon the host's sound reaches a viewer: the host controller on its real Linux services (the
// end-to-end tests' LiveHost: X11 capture, PulseAudio, FFmpeg's AAC encoder, the LAN listener)
// and the project's viewer peer over loopback LAN, in this process.
//
//   1. First packet: a viewer connects asking for sound; the time from its `start` to the first
//      AAC packet it receives, over many short sessions, with the output idle and while
//      something plays. Also how many sessions would have stayed silent had they lasted 1 s.
//   2. Tone bursts: a player with a short buffer (10 ms) plays 100 ms bursts of a 1 kHz tone
//      into the default output between stretches of silence; the time from handing a burst's
//      first sample to the sound server to the arrival of the AAC packet that carries it, with
//      its breakdown: sound server (the player's buffer, the output and its monitor, the capture's
//      read), encoder (the audio queue, waiting for whole AAC frames and the encoder's look-ahead,
//      encoding) and channel (sealing, TCP, the viewer opening it).
// The breakdown comes from wrappers around the host's sound capture and AAC encoder; the
// reference is the AAC framing floor measured on the same bursts: the audio that has to follow
// a burst's first sample before the packet carrying it can exist.
//
// Needs DISPLAY and a PulseAudio server (PULSE_SERVER): scripts/bench starts both. Exits 1 when a
// figure could not be measured; a figure that misses its target is reported and still exits 0.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "live/Figures.hpp"
#include "LiveHost.hpp"
#include "LiveViewer.hpp"
#include "base/Log.hpp"
#include "base/Queue.hpp"
#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"
#include "platform/linux/pulse/PulseSoundCapture.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "support/encoders/MediaDecoding.hpp"
#include "viewer/ViewerLinks.hpp"

namespace brivel::bench {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;

constexpr int kRate = 48000;
constexpr int kSessionsPerCondition = 12;
constexpr double kFirstPacketPatience = 3.0;
constexpr int kBursts = 40;
constexpr double kBurstSeconds = 0.1;
constexpr float kBurstAmplitude = 0.5f;
constexpr double kToneHertz = 1000;
constexpr int kPlayerBufferFrames = 480;  // 10 ms
constexpr int kPlayerChunkFrames = 240;   // written 5 ms at a time
// A burst begins where the signal rises above kLoud after at least kQuietFrames below kQuiet.
constexpr float kLoud = 0.2f, kQuiet = 0.02f;
constexpr long kQuietFrames = kRate / 20;
constexpr long kAacFrame = 1024;

void progress(const std::string& text) { std::fprintf(stderr, "sound_latency_bench: %s\n", text.c_str()); }

// Finds where bursts begin in interleaved sound, block after block (left channel): the first
// loud sample after a long quiet stretch. The tone's own rise and zero crossings neither start
// a burst nor count as quiet.
class OnsetDetector {
public:
    // The frame of `samples` where a burst begins, if one does.
    std::optional<long> feed(const std::vector<float>& samples, int channels) {
        std::optional<long> onset;
        const long frames = long(samples.size()) / channels;
        for (long i = 0; i < frames; ++i) {
            const float value = std::abs(samples[size_t(i * channels)]);
            if (value < kQuiet) {
                if (++quietRun_ >= kQuietFrames) armed_ = true;
                continue;
            }
            quietRun_ = 0;
            if (value > kLoud && armed_) {
                armed_ = false;
                if (!onset) onset = i;
            }
        }
        return onset;
    }

private:
    long quietRun_ = 0;
    bool armed_ = false;
};

// What the wrappers inside the host saw, on the host's threads, in monotonic seconds.
class Timeline {
public:
    struct Capture {
        double asked = 0;                 // the sound capture was asked to start
        std::optional<double> firstBlock;  // its first block arrived
    };
    struct Packet {
        double at = 0;  // taken from the encoder
        Bytes data;
    };

    std::size_t captureAsked(double at) {
        std::lock_guard lock(mutex_);
        captures_.push_back({at, std::nullopt});
        return captures_.size() - 1;
    }
    void blockArrived(std::size_t capture, double at, bool onset) {
        std::lock_guard lock(mutex_);
        if (!captures_[capture].firstBlock) captures_[capture].firstBlock = at;
        if (onset) captureOnsets_.push_back(at);
    }
    void packetOut(double at, Bytes data) {
        std::lock_guard lock(mutex_);
        packets_.push_back({at, std::move(data)});
    }
    void framingWait(double seconds) {
        std::lock_guard lock(mutex_);
        framingWaits_.push_back(seconds);
    }

    std::vector<Capture> captures() const {
        std::lock_guard lock(mutex_);
        return captures_;
    }
    std::vector<double> captureOnsets() const {
        std::lock_guard lock(mutex_);
        return captureOnsets_;
    }
    std::vector<double> framingWaits() const {
        std::lock_guard lock(mutex_);
        return framingWaits_;
    }
    // When the encoder gave out these bytes last at or before `by`.
    std::optional<double> packetTime(const Bytes& data, double by) const {
        std::lock_guard lock(mutex_);
        for (auto it = packets_.rbegin(); it != packets_.rend(); ++it)
            if (it->at <= by && it->data == data) return it->at;
        return std::nullopt;
    }
    // The first packet the encoder gave out at or after `from`.
    std::optional<double> firstPacketAfter(double from) const {
        std::lock_guard lock(mutex_);
        for (const auto& packet : packets_)
            if (packet.at >= from) return packet.at;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Capture> captures_;
    std::vector<double> captureOnsets_;
    std::vector<Packet> packets_;
    std::vector<double> framingWaits_;
};

// The host's PulseAudio capture, noting when it starts, its first block and the blocks where
// bursts begin, as the capture hands them on.
class TimedSoundCapture final : public SoundCapture {
public:
    explicit TimedSoundCapture(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

    std::optional<std::string> start(std::function<void(AudioBuffer)> onAudio,
                                     std::function<void(std::string)> onError) override {
        const std::size_t index = timeline_->captureAsked(monotonicSeconds());
        auto detector = std::make_shared<OnsetDetector>();  // the capture's thread only
        return inner_.start(
            [timeline = timeline_, index, detector, onAudio = std::move(onAudio)](AudioBuffer block) {
                const double at = monotonicSeconds();
                timeline->blockArrived(index, at, detector->feed(block.samples, block.channels).has_value());
                onAudio(std::move(block));
            },
            std::move(onError));
    }
    void stop() override { inner_.stop(); }

private:
    std::shared_ptr<Timeline> timeline_;
    PulseSoundCapture inner_;
};

// FFmpeg's AAC converter, noting every packet it gives out and, for each burst, the framing
// floor: how much audio has to follow the burst's first sample before the packet that carries
// it comes out. FFmpeg's encoder gives out a frame's packet once the next frame is in (its
// look-ahead), and a decoder plays frame f from packet f + 1: so the sample s of frame
// f = s / 1024 is carried by the packet made when frame f + 2 is complete.
class TimedAacConverter final : public AacConverter {
public:
    TimedAacConverter(std::unique_ptr<AacConverter> inner, std::shared_ptr<Timeline> timeline)
        : inner_(std::move(inner)), timeline_(std::move(timeline)) {}

    bool push(const AudioBuffer& pcm) override {
        if (auto onset = detector_.feed(pcm.samples, pcm.channels)) {
            const long sample = framesIn_ + *onset;
            const long complete = (sample / kAacFrame + 3) * kAacFrame;
            timeline_->framingWait(double(complete - sample) / pcm.sampleRate);
        }
        framesIn_ += long(pcm.frames());
        return inner_->push(pcm);
    }
    std::vector<Bytes> pull(std::size_t maxPackets) override {
        auto packets = inner_->pull(maxPackets);
        const double at = monotonicSeconds();
        for (const auto& packet : packets) timeline_->packetOut(at, packet);
        return packets;
    }
    Bytes cookie() const override { return inner_->cookie(); }

private:
    std::unique_ptr<AacConverter> inner_;
    std::shared_ptr<Timeline> timeline_;
    OnsetDetector detector_;
    long framesIn_ = 0;
};

class TimedAudioCompression final : public AudioCompression {
public:
    TimedAudioCompression(std::shared_ptr<AudioCompression> inner, std::shared_ptr<Timeline> timeline)
        : inner_(std::move(inner)), timeline_(std::move(timeline)) {}
    std::unique_ptr<AacConverter> open(int inputRate, int inputChannels, const AacSettings& output) override {
        auto converter = inner_->open(inputRate, inputChannels, output);
        if (!converter) return nullptr;
        return std::make_unique<TimedAacConverter>(std::move(converter), timeline_);
    }

private:
    std::shared_ptr<AudioCompression> inner_;
    std::shared_ptr<Timeline> timeline_;
};

// Plays into the default output through a 10 ms buffer, 5 ms at a time: silence, and when asked
// for, bursts of the tone with quiet stretches between them. Notes when each burst's first
// sample was handed to the sound server.
class BurstPlayer {
public:
    BurstPlayer(int bursts, std::string& error) : toPlay_(bursts) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(kPlayerBufferFrames * 2 * sizeof(float));
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(kPlayerChunkFrames * 2 * sizeof(float));
        attributes.fragsize = std::uint32_t(-1);
        int code = 0;
        stream_ = pa_simple_new(nullptr, "Sound latency bench", PA_STREAM_PLAYBACK, nullptr, "Tone bursts", &spec, nullptr,
                                &attributes, &code);
        if (!stream_) {
            error = std::string("cannot play into the sound server: ") + pa_strerror(code);
            return;
        }
        thread_ = std::thread([this] { play(); });
    }
    ~BurstPlayer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (stream_) pa_simple_free(stream_);
    }
    BurstPlayer(const BurstPlayer&) = delete;
    BurstPlayer& operator=(const BurstPlayer&) = delete;

    bool playing() const { return stream_ != nullptr; }
    bool finished() const { return finished_; }
    struct Burst {
        double played = 0;  // when the output plays its first sample, by the sound server's clock
        double handed = 0;  // when that sample was handed to the sound server
    };
    std::vector<Burst> bursts() const {
        std::lock_guard lock(mutex_);
        return bursts_;
    }

private:
    void play() {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> gap(0.3, 0.5);
        std::vector<float> chunk(size_t(kPlayerChunkFrames) * 2);
        double nextBurst = monotonicSeconds() + 1.0;
        long burstFrame = -1;  // within the current burst; -1 between bursts
        int played = 0;
        while (!stopping_) {
            const double now = monotonicSeconds();
            const bool startsBurst = burstFrame < 0 && played < toPlay_ && now >= nextBurst;
            if (startsBurst) burstFrame = 0;
            for (int i = 0; i < kPlayerChunkFrames; ++i) {
                float value = 0;
                if (burstFrame >= 0) {
                    value = kBurstAmplitude * float(std::sin(2 * std::numbers::pi * kToneHertz * double(burstFrame) / kRate));
                    if (++burstFrame >= long(kBurstSeconds * kRate)) burstFrame = -1;
                }
                chunk[size_t(i) * 2] = chunk[size_t(i) * 2 + 1] = value;
            }
            // What the stream holds now plays first: the burst starts playing after it.
            int code = 0;
            const double asked = monotonicSeconds();
            const pa_usec_t ahead = startsBurst ? pa_simple_get_latency(stream_, &code) : 0;
            if (pa_simple_write(stream_, chunk.data(), chunk.size() * sizeof(float), &code) < 0) {
                progress(std::string("the player stopped: ") + pa_strerror(code));
                return;
            }
            if (startsBurst) {
                const double handed = monotonicSeconds();
                std::lock_guard lock(mutex_);
                bursts_.push_back({asked + double(ahead) / 1e6, handed});
                ++played;
                nextBurst = handed + kBurstSeconds + gap(random);
            }
            if (played == toPlay_ && burstFrame < 0) finished_ = true;
        }
    }

    const int toPlay_;
    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    std::vector<Burst> bursts_;
};

// ---- sessions -------------------------------------------------------------------------------

class Bench {
public:
    std::optional<std::string> start() {
        host_.adjustDesktop = [timeline = timeline_](StreamSession::Dependencies& desktop) {
            desktop.makeCapture = [timeline] {
                return std::make_shared<X11ScreenCapture>(
                    [timeline] { return std::make_shared<TimedSoundCapture>(timeline); });
            };
            desktop.audioCompression = std::make_shared<TimedAudioCompression>(makeFfmpegAudioCompression(), timeline);
        };
        if (auto failure = host_.start()) return failure;
        log::setSink([](log::Level, std::string_view) {});  // dozens of sessions: keep the report readable
        key_ = host_.viewerPairingKey();
        if (!key_) return std::string("the viewer cannot derive the pairing key");
        if (!host_.waitFor([](const e2e::HostState& s) { return s.lanReady && s.lanPort; }))
            return std::string("the host's LAN listener never became ready");
        return std::nullopt;
    }
    void stop() { host_.stop(); }

    // A viewer asking for sound over the LAN listener.
    std::unique_ptr<e2e::LiveViewer> connect() {
        auto viewer = std::make_unique<e2e::LiveViewer>(host_.viewer().deviceID, *key_,
                                                        M::Start{SessionMode::view, std::nullopt, TransportKind::lan, true});
        if (auto failure = viewer->connect(tools::connectLan(viewer->queue(), "127.0.0.1", *host_.state().lanPort))) {
            progress("viewer: " + *failure);
            return nullptr;
        }
        return viewer;
    }

    // Stops the viewer's session and waits until the host has let it go.
    void finish(e2e::LiveViewer& viewer) {
        viewer.send(ControlMessage{M::Stop{}});
        host_.waitFor([](const e2e::HostState& s) { return s.sessions.empty(); });
        viewer.close();
    }

    const Timeline& timeline() const { return *timeline_; }

private:
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    e2e::LiveHost host_;
    std::optional<Bytes> key_;
};

// ---- 1. the first packet --------------------------------------------------------------------

struct FirstPacket {
    std::vector<double> total;         // start -> first packet at the viewer
    std::vector<double> hostStart;     // start -> the sound capture asked to start
    std::vector<double> soundServer;   // -> its first block
    std::vector<double> encoder;       // -> the first packet out of the encoder
    std::vector<double> channel;       // -> at the viewer
    int sessions = 0;
    int silentAfterOneSecond = 0;
    int withoutSound = 0;
};

std::optional<std::size_t> firstAudio(const e2e::ViewerLog& log) {
    for (std::size_t i = 0; i < log.packets.size(); ++i)
        if (std::holds_alternative<AudioPacket>(log.packets[i])) return i;
    return std::nullopt;
}

void measureFirstPackets(Bench& bench, FirstPacket& figures) {
    for (int n = 0; n < kSessionsPerCondition; ++n) {
        const std::size_t capturesBefore = bench.timeline().captures().size();
        auto viewer = bench.connect();
        if (!viewer) continue;
        ++figures.sessions;
        viewer->waitFor([](const e2e::ViewerLog& log) { return log.audioPackets() > 0 || log.closed; },
                        std::chrono::milliseconds(long(kFirstPacketPatience * 1000)));
        const e2e::ViewerLog log = viewer->log();
        bench.finish(*viewer);
        const auto first = firstAudio(log);
        if (!first || !log.startSentAt) {
            ++figures.withoutSound;
            ++figures.silentAfterOneSecond;
            continue;
        }
        const double start = *log.startSentAt, arrived = log.arrivals[*first];
        figures.total.push_back(arrived - start);
        if (arrived - start > 1.0) ++figures.silentAfterOneSecond;
        const auto captures = bench.timeline().captures();
        if (captures.size() <= capturesBefore) continue;
        const auto& capture = captures[capturesBefore];
        const auto out = bench.timeline().firstPacketAfter(capture.asked);
        if (!capture.firstBlock || !out) continue;
        figures.hostStart.push_back(capture.asked - start);
        figures.soundServer.push_back(*capture.firstBlock - capture.asked);
        figures.encoder.push_back(*out - *capture.firstBlock);
        figures.channel.push_back(arrived - *out);
    }
}

// ---- 2. tone bursts -------------------------------------------------------------------------

struct Bursts {
    int played = 0;
    std::vector<double> total, soundServer, encoder, channel;
    std::vector<double> fromWrite, framing;
};

// Where bursts begin in what the viewer received: the arrival and bytes of each AAC packet whose
// decoded sound rises above the level after quiet ones.
std::vector<std::pair<double, Bytes>> onsetsAtViewer(const e2e::ViewerLog& log, std::string& problem) {
    std::vector<std::pair<double, Bytes>> onsets;
    std::optional<media::AacDecoder> decoder;
    OnsetDetector detector;
    for (std::size_t i = 0; i < log.packets.size(); ++i) {
        if (const auto* message = std::get_if<ControlMessage>(&log.packets[i])) {
            if (const auto* audio = message->as<M::AudioConfig>()) {
                const auto specific = audio->config.cookie ? media::audioSpecificConfigFromEsDescriptor(*audio->config.cookie)
                                                           : std::nullopt;
                if (!specific) {
                    problem = "the audio configuration carries no usable cookie";
                    return {};
                }
                decoder.emplace(*specific);
                detector = OnsetDetector();
            }
            continue;
        }
        const auto* packet = std::get_if<AudioPacket>(&log.packets[i]);
        if (!packet || !decoder) continue;
        const auto channels = decoder->decode(packet->data);
        if (channels.empty()) continue;
        if (detector.feed(channels[0], 1)) onsets.emplace_back(log.arrivals[i], packet->data);
    }
    return onsets;
}

std::optional<std::string> measureBursts(Bench& bench, Bursts& figures) {
    std::string error;
    BurstPlayer player(kBursts, error);
    if (!player.playing()) return error;
    auto viewer = bench.connect();
    if (!viewer) return std::string("the viewer could not connect");
    const double patience = 1.0 + kBursts * (kBurstSeconds + 0.5) + 10;
    const double until = monotonicSeconds() + patience;
    while (!player.finished() && monotonicSeconds() < until) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);  // the last burst reaches the viewer
    const e2e::ViewerLog log = viewer->log();
    bench.finish(*viewer);

    std::string problem;
    const auto onsets = onsetsAtViewer(log, problem);
    if (!problem.empty()) return problem;
    const auto bursts = player.bursts();
    const auto captured = bench.timeline().captureOnsets();
    figures.played = int(bursts.size());
    figures.framing = bench.timeline().framingWaits();
    progress(std::to_string(bursts.size()) + " bursts played, " + std::to_string(captured.size()) + " seen by the capture, " +
             std::to_string(figures.framing.size()) + " by the encoder, " + std::to_string(onsets.size()) +
             " by the viewer in " + std::to_string(log.audioPackets()) + " packets");
    for (const auto& burst : bursts) {
        // The null sink mixes a little ahead of its clock, so the capture may have a burst
        // shortly before the output's clock says it plays; never before it was handed over.
        auto belongs = [&burst](double at) { return at >= burst.handed - 0.001 && at < burst.handed + 0.4; };
        const auto seen = std::find_if(onsets.begin(), onsets.end(), [&](const auto& onset) { return belongs(onset.first); });
        if (seen == onsets.end()) continue;
        figures.total.push_back(seen->first - burst.played);
        figures.fromWrite.push_back(seen->first - burst.handed);
        const auto capture = std::find_if(captured.begin(), captured.end(), belongs);
        const auto out = bench.timeline().packetTime(seen->second, seen->first);
        if (capture == captured.end() || !out || *out < *capture) continue;
        figures.soundServer.push_back(*capture - burst.played);
        figures.encoder.push_back(*out - *capture);
        figures.channel.push_back(seen->first - *out);
    }
    return std::nullopt;
}

// ---- the report -----------------------------------------------------------------------------

std::string ms(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

void reportFirst(const char* condition, const FirstPacket& f) {
    if (f.total.empty()) {
        std::printf("   %s: no session got sound within %.0f s (%d sessions)\n", condition, kFirstPacketPatience, f.sessions);
        return;
    }
    const double p50 = median(f.total);
    std::printf("   %s (%d sessions): median %s (target < 150 ms: %s), p90 %s, slowest %s; sessions without sound "
                "within 1 s: %d, within %.0f s: %d\n",
                condition, f.sessions, ms(p50).c_str(), verdict(p50 < 0.150), ms(percentile(f.total, 0.9)).c_str(),
                ms(*std::max_element(f.total.begin(), f.total.end())).c_str(), f.silentAfterOneSecond,
                kFirstPacketPatience, f.withoutSound);
    if (!f.hostStart.empty())
        std::printf("      medians: host start-up %s, sound server to the first block %s, encoder to the first packet "
                    "%s, channel %s\n",
                    ms(median(f.hostStart)).c_str(), ms(median(f.soundServer)).c_str(), ms(median(f.encoder)).c_str(),
                    ms(median(f.channel)).c_str());
}

}  // namespace
}  // namespace brivel::bench

int main() {
    using namespace brivel;
    using namespace brivel::bench;
    if (!std::getenv("DISPLAY")) {
        progress("needs an X display (DISPLAY) and a PulseAudio server; scripts/bench starts both");
        return 1;
    }
    const std::string loadBefore = loadAverage();
    Bench bench;
    if (auto failure = bench.start()) {
        progress(*failure);
        return 1;
    }
    std::vector<std::string> failures;

    progress("first packets, the output idle");
    FirstPacket idle;
    measureFirstPackets(bench, idle);
    progress("first packets, something playing");
    FirstPacket playing;
    {
        std::string error;
        BurstPlayer silence(0, error);
        if (!silence.playing()) failures.push_back(error);
        std::this_thread::sleep_for(500ms);
        measureFirstPackets(bench, playing);
    }
    progress("tone bursts");
    Bursts bursts;
    if (auto failure = measureBursts(bench, bursts)) failures.push_back(*failure);
    bench.stop();

    std::printf("Sound from the default output to a viewer over loopback LAN (FFmpeg AAC-LC 48 kHz stereo, "
                "PulseAudio monitor capture); load average %s before, %s after (%u cores)\n",
                loadBefore.c_str(), loadAverage().c_str(), std::thread::hardware_concurrency());
    std::printf("1. First audio packet after the viewer's start:\n");
    reportFirst("output idle", idle);
    reportFirst("something playing", playing);
    if (!bursts.total.empty()) {
        const double p50 = median(bursts.total);
        std::printf("2. Tone burst played by the output -> the AAC packet carrying it at the viewer (%zu of %d bursts "
                    "seen): median %s (target < 60 ms: %s), p95 %s\n",
                    bursts.total.size(), bursts.played, ms(p50).c_str(), verdict(p50 < 0.060),
                    ms(percentile(bursts.total, 0.95)).c_str());
        std::printf("   breakdown (medians of %zu bursts): sound server (played -> the capture hands it on) %s, "
                    "encoder %s, channel %s\n",
                    bursts.soundServer.size(), ms(median(bursts.soundServer)).c_str(), ms(median(bursts.encoder)).c_str(),
                    ms(median(bursts.channel)).c_str());
        std::printf("   from the player's write instead (its own %d ms buffer included): median %s\n",
                    kPlayerBufferFrames * 1000 / kRate, ms(median(bursts.fromWrite)).c_str());
        const double floor = median(bursts.framing);
        std::printf("   reference: the AAC framing floor (the sound that must follow a burst's first sample before "
                    "the packet carrying it exists) median %s; median latency is %.2f x the floor\n",
                    ms(floor).c_str(), floor > 0 ? p50 / floor : 0.0);
        if (bursts.total.size() < size_t(bursts.played) / 2) failures.push_back("the viewer heard too few of the bursts");
    } else {
        failures.push_back("the viewer heard none of the tone bursts");
    }
    if (idle.sessions == 0 || playing.sessions == 0) failures.push_back("no viewer could start a session");
    for (const auto& failure : failures) std::printf("Could not measure: %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
