/*
 * Records the server's default monitor through a PulseAudio main loop. start() connects it on the
 * caller's thread and then hands it to a thread of its own that runs run(). start() builds a
 * shared Stream and waits up to kConnectSeconds each for the context and then the record stream to
 * become ready; only then does it store the Stream in stream_ and start the thread. run() installs
 * a read callback that gathers samples in a Reader and hands them on in whole blocks, sending
 * timed silence until the first fragment arrives. stop() sets the stopping flag, wakes the loop,
 * drops its own reference and joins or detaches the thread; the thread's copy of the shared
 * pointer keeps the Stream alive until run() returns.
 */
#include "platform/linux/pulse/PulseSoundCapture.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <atomic>
#include <vector>

#include "base/Queue.hpp"

namespace brivel {

namespace {

constexpr double kConnectSeconds = 5;
// 512 / 48000 ≈ 10.67 ms per block; a block holds 512 × 2 = 1024 interleaved floats.
constexpr double kBlockSeconds = double(PulseSoundCapture::kBlockFrames) / PulseSoundCapture::kSampleRate;
constexpr std::size_t kBlockValues = std::size_t(PulseSoundCapture::kBlockFrames) * PulseSoundCapture::kChannels;

// time is the monotonic second of the block's first frame.
AudioBuffer block(std::vector<float> samples, double time) {
    AudioBuffer buffer;
    buffer.samples = std::move(samples);
    buffer.sampleRate = PulseSoundCapture::kSampleRate;
    buffer.channels = PulseSoundCapture::kChannels;
    buffer.time = time;
    return buffer;
}

// What one recording has read and not yet handed on; the reading thread only.
struct Reader {
    const std::atomic<bool>& stopping;
    const std::function<void(AudioBuffer)>& onAudio;
    std::vector<float> pending;
    bool heard = false;  // the server has sent something
    bool failed = false;

    // Blocks read after stop() has set stopping are dropped rather than handed to a caller that
    // asked to stop.
    void deliver(AudioBuffer buffer) const {
        if (!stopping && onAudio) onAudio(std::move(buffer));
    }
};

}  // namespace

// Shared by the owner and the reading thread, which may outlive a stop from its own callback.
// The thread alone runs the loop; the owner only wakes it.
struct PulseSoundCapture::Stream {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::atomic<bool> stopping{false};
    double readyAt = 0;  // monotonic seconds

    // The stream belongs to the context and both run on the loop's API, so they are released in
    // that order with the loop last; clearing the read callback first keeps a final dispatch away
    // from the Reader.
    ~Stream() {
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }

    // One turn of the loop, waiting at most `timeoutMicros` (-1: until something happens or a
    // wake-up). False when the loop, the connection or the stream failed.
    bool turn(int timeoutMicros) {
        if (pa_mainloop_prepare(loop, timeoutMicros) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
            return false;
        // The loop can turn without error while the context or stream has failed or terminated;
        // either ends the turn as a failure.
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && (!stream || PA_STREAM_IS_GOOD(pa_stream_get_state(stream)));
    }

    // Turns the loop until `ready` holds; false when it fails first or takes over kConnectSeconds.
    template <class Ready>
    bool waitUntil(Ready ready) {
        const double deadline = monotonicSeconds() + kConnectSeconds;
        while (!ready()) {
            const double left = deadline - monotonicSeconds();
            // The +1 µs keeps truncation from producing a zero timeout near the deadline, which
            // would poll without waiting and spin.
            if (left <= 0 || !turn(int(left * 1e6) + 1)) return false;
        }
        return true;
    }

    std::string failure() const {
        const int code = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
        // A context with no error code after waitUntil gave up means the deadline passed, so it is
        // reported as a timeout.
        return pa_strerror(code != PA_OK ? code : PA_ERR_TIMEOUT);
    }
};

PulseSoundCapture::~PulseSoundCapture() { stop(); }

std::optional<std::string> PulseSoundCapture::start(std::function<void(AudioBuffer)> onAudio,
                                                    std::function<void(std::string)> onError) {
    // Any earlier recording and its thread are ended before a new one is made.
    stop();
    const std::string refused = "The sound server cannot be recorded: ";
    auto stream = std::make_shared<Stream>();
    if (!stream->loop) return refused + pa_strerror(PA_ERR_INTERNAL);
    stream->context = pa_context_new(pa_mainloop_get_api(stream->loop), "Brivel");
    if (!stream->context) return refused + pa_strerror(PA_ERR_INTERNAL);
    // Each early return drops the only reference, so ~Stream releases whatever was made and
    // stream_ stays empty.
    if (pa_context_connect(stream->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
        !stream->waitUntil([&] { return pa_context_get_state(stream->context) == PA_CONTEXT_READY; }))
        return refused + stream->failure();

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    stream->stream = pa_stream_new(stream->context, "Screen sharing sound", &spec, nullptr);
    if (!stream->stream) return refused + stream->failure();
    pa_buffer_attr attributes{};
    // (uint32_t)-1 leaves each of these to the server; fragsize asks for 1024 × 4 = 4096 bytes,
    // exactly one block.
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(kBlockValues * sizeof(float));
    if (pa_stream_connect_record(stream->stream, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY) < 0 ||
        !stream->waitUntil([&] { return pa_stream_get_state(stream->stream) == PA_STREAM_READY; }))
        return refused + stream->failure();

    // The silent blocks' timing is counted from here.
    stream->readyAt = monotonicSeconds();
    stream_ = stream;
    thread_ = std::thread([stream, onAudio = std::move(onAudio), onError = std::move(onError)] {
        run(stream, onAudio, onError);
    });
    return std::nullopt;
}

void PulseSoundCapture::run(const std::shared_ptr<Stream>& stream, const std::function<void(AudioBuffer)>& onAudio,
                            const std::function<void(std::string)>& onError) {
    // The Reader lives on this thread's stack and the read callback points at it, so every way out
    // of run() clears the callback first.
    Reader reader{stream->stopping, onAudio, {}, false, false};

    // Everything readable now, handed on in whole blocks. The last frame read arrived now; the
    // frames before it are older by their distance from it.
    auto readAll = [](pa_stream* s, std::size_t, void* userdata) {
        auto& reader = *static_cast<Reader*>(userdata);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                reader.failed = true;
                return;
            }
            // Zero bytes means nothing more is queued.
            if (bytes == 0) break;
            const std::size_t values = bytes / sizeof(float);
            // A null pointer with a non-zero size is a hole; it still has to be dropped like data.
            if (data) {
                const auto* samples = static_cast<const float*>(data);
                reader.pending.insert(reader.pending.end(), samples, samples + values);
            } else {
                reader.pending.insert(reader.pending.end(), values, 0.0f);  // a hole in the recording
            }
            pa_stream_drop(s);
            reader.heard = true;
        }
        // Fewer than 1024 values stay pending for the next call.
        const std::size_t blocks = reader.pending.size() / kBlockValues;
        if (blocks == 0) return;
        const double now = monotonicSeconds();
        const double frames = double(reader.pending.size() / PulseSoundCapture::kChannels);
        for (std::size_t i = 0; i < blocks; ++i) {
            const auto from = reader.pending.begin() + std::ptrdiff_t(i * kBlockValues);
            // With 2148 values pending, frames = 1074 and blocks = 2: block 0 starts 1074/48000 ≈
            // 22.4 ms before now, block 1 starts (1074−512)/48000 ≈ 11.7 ms before; 50 frames
            // wait.
            const double first = now - (frames - double(i * PulseSoundCapture::kBlockFrames)) / PulseSoundCapture::kSampleRate;
            reader.deliver(block(std::vector<float>(from, from + std::ptrdiff_t(kBlockValues)), first));
        }
        reader.pending.erase(reader.pending.begin(), reader.pending.begin() + std::ptrdiff_t(blocks * kBlockValues));
    };
    pa_stream_set_read_callback(stream->stream, readAll, &reader);
    // Data that arrived while start() was waiting, before this callback existed, is read at once.
    if (pa_stream_readable_size(stream->stream) > 0) readAll(stream->stream, 0, &reader);

    std::uint64_t silentBlocks = 0;
    while (!stream->stopping) {
        int timeout = -1;
        if (!reader.heard) {
            // Block n (from 0) of silence is due when it has fully elapsed, at readyAt + (n+1) ×
            // 10.67 ms, and is stamped with its start, due − 10.67 ms.
            const double due = stream->readyAt + double(silentBlocks + 1) * kBlockSeconds;
            const double now = monotonicSeconds();
            if (now >= due) {
                reader.deliver(block(std::vector<float>(kBlockValues, 0.0f), due - kBlockSeconds));
                ++silentBlocks;
                // Looping without turning the loop lets a late thread send every overdue silent
                // block back to back.
                continue;
            }
            // Once the server has been heard, the loop waits without a timeout for data or a
            // wake-up.
            timeout = int((due - now) * 1e6) + 1;
        }
        if (!stream->turn(timeout) || reader.failed) {
            pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
            // A failure caused by stopping is not reported.
            if (!stream->stopping && onError) onError("Sound recording failed: " + stream->failure());
            return;
        }
    }
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
}

void PulseSoundCapture::stop() {
    if (stream_) {
        stream_->stopping = true;
        // The reading thread may be blocked in poll with no timeout; the wake-up makes it return
        // and see stopping.
        pa_mainloop_wakeup(stream_->loop);
    }
    // This drops only the owner's reference; the thread's copy keeps the Stream alive until run()
    // returns.
    stream_.reset();
    if (!thread_.joinable()) return;
    // Stopped from its own callback, the thread cannot be joined; it ends right after the
    // callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

}  // namespace brivel
