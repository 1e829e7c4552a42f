#include "platform/linux/pulse/PulseSoundCapture.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>

#include "base/Queue.hpp"

namespace brivel {

// Shared by the owner and the reading thread, which may outlive a stop from its own callback.
struct PulseSoundCapture::Stream {
    pa_simple* handle = nullptr;
    std::atomic<bool> stopping{false};
    ~Stream() {
        if (handle) pa_simple_free(handle);
    }
};

PulseSoundCapture::~PulseSoundCapture() { stop(); }

std::optional<std::string> PulseSoundCapture::start(std::function<void(AudioBuffer)> onAudio,
                                                    std::function<void(std::string)> onError) {
    stop();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
    // Small fragments keep the latency near one block; the server may round them.
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(kBlockFrames * kChannels * sizeof(float));
    int error = 0;
    auto stream = std::make_shared<Stream>();
    stream->handle = pa_simple_new(nullptr, "Brivel", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "Screen sharing sound",
                                   &spec, nullptr, &attributes, &error);
    if (!stream->handle) return std::string("The sound server cannot be recorded: ") + pa_strerror(error);
    stream_ = stream;
    thread_ = std::thread([stream, onAudio = std::move(onAudio), onError = std::move(onError)] {
        run(stream, onAudio, onError);
    });
    return std::nullopt;
}

void PulseSoundCapture::run(const std::shared_ptr<Stream>& stream, const std::function<void(AudioBuffer)>& onAudio,
                            const std::function<void(std::string)>& onError) {
    const size_t values = size_t(kBlockFrames) * kChannels;
    while (!stream->stopping) {
        AudioBuffer block;
        block.samples.resize(values);
        int error = 0;
        if (pa_simple_read(stream->handle, block.samples.data(), values * sizeof(float), &error) < 0) {
            if (!stream->stopping && onError) onError(std::string("Sound recording failed: ") + pa_strerror(error));
            return;
        }
        // The read returns when the block's last frame arrived; its first frame is older.
        block.time = monotonicSeconds() - double(kBlockFrames) / kSampleRate;
        if (!stream->stopping && onAudio) onAudio(std::move(block));
    }
}

void PulseSoundCapture::stop() {
    if (stream_) stream_->stopping = true;
    stream_.reset();
    if (!thread_.joinable()) return;
    // A read waits at most one block, so the thread notices the flag within 10 ms. Stopped from
    // its own callback, the thread cannot be joined; it ends right after the callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

}  // namespace brivel
