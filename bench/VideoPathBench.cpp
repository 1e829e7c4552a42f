// The host's screen -> NV12 -> H.264 path at 1920x1080 on an X display whose content keeps
// changing, against ffmpeg's own x11grab + libx264 pipeline on the same display in the same run.
//
//   throughput: SHM grab and BGRX -> NV12 conversion on one thread (as the capture does), the
//               session's VideoEncoder on another, both as fast as they go; ffmpeg grabs at up
//               to 240 frames per second and encodes with the host's own x264 options
//               (x264StreamOptions: Constrained High), threads and rate.
//   latency:    the real X11ScreenCapture (60 frames per second) feeding the VideoEncoder on a
//               queue of its own: grab time to packet out.
//   size:       the bits per frame of the same scrolling picture at one fixed QP, with x264's
//               plain ultrafast settings (Constrained Baseline: CAVLC, 4x4 transform only) and
//               with the host's, and the quality (luma PSNR) each decodes to.
//
// Needs DISPLAY (scripts/lib/services.sh starts a private Xvfb) and the ffmpeg program.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "live/Figures.hpp"
#include "base/Queue.hpp"
#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "platform/linux/x11/FrameScaler.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "session/VideoEncoder.hpp"
#include "support/encoders/MediaDecoding.hpp"

namespace brivel {
namespace {

using bench::loadAverage;
using bench::verdict;

// Every capture, scaler, encoder and ffmpeg command here uses this one 1920x1080 size, and the
// painted window covers exactly this top-left area of the screen.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBitrate = 30'000'000;
// Seconds after the start of a run during which output packets are not counted, so encoder
// start-up does not lower the frame rates.
constexpr double kWarmUp = 0.5;

// Takes the vector by value because nth_element reorders it; with an even count it returns the
// upper of the two middle values, so {1, 2, 3, 4} gives 3, and an empty vector gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

constexpr int kScrollStep = 12;  // pixels per step of the scrolling picture

// A wide, busy picture (text-like runs, coloured blocks, gradients), twice the screen's width, as
// BGRX pixels.
std::vector<std::uint32_t> widePicture() {
    // A fixed seed makes every call produce the same picture within a run, so the picture sizeAtQp
    // encodes matches the one the Painter scrolls on screen.
    std::mt19937 random(1);
    std::vector<std::uint32_t> pixels(size_t(2 * kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < 2 * kWidth; ++x)
            pixels[size_t(y) * 2 * kWidth + size_t(x)] = 0xe8e8e8u - std::uint32_t((x / 16 + y / 9) % 32) * 0x010101u;
    // Clips the rectangle to the picture's bottom and right edges; callers only pass non-negative
    // corners, which come from modulo results.
    auto fill = [&](int x0, int y0, int w, int h, std::uint32_t colour) {
        for (int y = y0; y < std::min(kHeight, y0 + h); ++y)
            for (int x = x0; x < std::min(2 * kWidth, x0 + w); ++x) pixels[size_t(y) * 2 * kWidth + size_t(x)] = colour;
    };
    std::uniform_int_distribution<int> colour(0, 0xffffff), glyph(3, 9);
    // 60 blocks with corners anywhere in the picture, 80 to 479 pixels wide and 60 to 359 tall, in
    // random colours.
    for (int block = 0; block < 60; ++block)  // windows and images
        fill(int(random() % (2 * kWidth)), int(random() % kHeight), 80 + int(random() % 400), 60 + int(random() % 300),
             std::uint32_t(colour(random)));
    // A text row every 18 pixels, starting at y=12: glyphs are 1 to 7 pixels wide and 11 tall,
    // placed 5 to 11 pixels apart, and about one in seven is left out as a gap; only the low byte
    // of the dark colour varies.
    for (int line = 12; line < kHeight; line += 18)  // lines of "text"
        for (int x = int(random() % 200); x < 2 * kWidth; x += glyph(random) + 2)
            if (random() % 7) fill(x, line, glyph(random) - 2, 11, 0x202020u + std::uint32_t(random() % 0x40));
    return pixels;
}

// Keeps the top-left 1920x1080 of the screen changing: a window that shows the wide picture
// scrolling sideways a few hundred times a second.
class Painter {
public:
    // Draws the wide picture once into a server-side pixmap, then maps the window the thread keeps
    // copying into; returns false only when the connection fails.
    bool start() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        pixmap_ = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, screen->root_depth, pixmap_, screen->root, 2 * kWidth, kHeight);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, pixmap_, 0, nullptr);
        drawPicture(screen->root_depth);
        window_ = xcb_generate_id(connection_);
        // XCB takes the values in the order of their mask bits, so the background pixel comes
        // before override-redirect; override-redirect keeps a window manager from moving or
        // decorating the window.
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(connection_, window_);
        // Waits until the server has drawn the picture and mapped the window before the scrolling
        // thread starts.
        sync();
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Stops and joins the thread before disconnecting, since the thread sends requests on the same
    // connection; xcb_connect returns a connection even on error, so it is disconnected then too.
    ~Painter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_) xcb_disconnect(connection_);
    }

private:
    void drawPicture(std::uint8_t depth) {
        const auto pixels = widePicture();
        // Each request carries 3840 pixels x 16 rows x 4 bytes = 245,760 bytes.
        const int rows = 16;  // stays under the core protocol's request size
        for (int y = 0; y < kHeight; y += rows) {
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, 2 * kWidth, std::uint16_t(rows), 0,
                          std::int16_t(y), 0, depth, std::uint32_t(2 * kWidth * rows * 4),
                          reinterpret_cast<const std::uint8_t*>(pixels.data() + size_t(y) * 2 * kWidth));
        }
    }

    // GetInputFocus is a cheap round trip: once its reply is back, the server has handled every
    // earlier request on this connection.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    void run() {
        int offset = 0;
        while (!stop_) {
            xcb_copy_area(connection_, pixmap_, window_, gc_, std::int16_t(offset), 0, 0, 0, kWidth, kHeight);
            // The offset advances 12 pixels per step and wraps at 1920, for example 1908 + 12 =
            // 1920 gives 0, so the copied 1920-wide area always lies within the 3840-wide pixmap.
            offset = (offset + kScrollStep) % kWidth;
            sync();  // one scroll step at a time, never a backlog in the server
            // A 3 ms sleep plus the round trip caps the scrolling at about 333 steps per second.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_window_t window_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// ffmpeg's encoder settings as the host's: its x264 options, threads, rate and key-frame interval.
std::string ffmpegEncoderArguments() {
    // Maxrate and bufsize are 1.5 times the 30 Mbit/s rate, 45,000,000; -g 1800 is one key frame
    // per 30 s at 60 frames per second; -bf 0 disables B-frames.
    const FfmpegVideoOptions options;
    std::string arguments = " -pix_fmt nv12 -c:v libx264 -threads " + std::to_string(options.threads) +
                            " -b:v " + std::to_string(kBitrate) + " -maxrate " + std::to_string(kBitrate * 3 / 2) +
                            " -bufsize " + std::to_string(kBitrate * 3 / 2) + " -g " + std::to_string(60 * 30) + " -bf 0";
    // Each value is wrapped in single quotes so the shell passes it to ffmpeg as one argument; the
    // leading space on every piece lets the string be appended to the command.
    for (const auto& [name, value] : x264StreamOptions()) arguments += " -" + name + " '" + value + "'";
    return arguments;
}

// ffmpeg's frames per second over `seconds`, from its final statistics line.
double ffmpegFps(double seconds) {
    const char* display = std::getenv("DISPLAY");
    // The grab starts at the display's 0,0 offset, the area the Painter covers; stderr is joined
    // to stdout so the pipe carries ffmpeg's statistics.
    const std::string command = "ffmpeg -hide_banner -nostdin -f x11grab -framerate 240 -video_size " +
                                std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i '" + display +
                                "+0,0' -t " + std::to_string(seconds) + ffmpegEncoderArguments() + " -f null - 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::string output;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    pclose(pipe);
    // ffmpeg repeats its statistics line while it runs, so the last "fps=" is its final figure;
    // atof skips the spaces that can follow the equals sign.
    const size_t at = output.rfind("fps=");
    // With no statistics, the whole output is printed for diagnosis, and 0 tells main the
    // reference is unavailable.
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s\n", output.c_str());
        return 0;
    }
    return std::atof(output.c_str() + at + 4);
}

// ourThroughput fills only fps; realCapture fills all three; a failed setup returns all zeros.
struct Result {
    double fps = 0;
    double medianLatencyMs = 0;
    double medianEncodeMs = 0;
};

// Reads the top-left 1920x1080 of the root window through MIT-SHM, as the capture does.
class ShmGrabber {
public:
    bool open() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_)) return false;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Room for one 1920x1080 BGRX image: 8,294,400 bytes.
        const int id = shmget(IPC_PRIVATE, size_t(kWidth) * kHeight * 4, IPC_CREAT | 0600);
        if (id < 0) return false;
        memory_ = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
        segment_ = xcb_generate_id(connection_);
        // The checked request waits until the server has attached the segment; only then is it
        // marked for removal, so the segment goes away once both sides detach, even if the process
        // ends without cleaning up.
        xcb_generic_error_t* error = xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment_, std::uint32_t(id), 0));
        shmctl(id, IPC_RMID, nullptr);
        std::free(error);
        // The error pointer is only compared with null after being freed.
        return error == nullptr && memory_ != reinterpret_cast<std::uint8_t*>(-1);
    }
    ~ShmGrabber() {
        if (memory_ && memory_ != reinterpret_cast<std::uint8_t*>(-1)) shmdt(memory_);
        if (connection_) xcb_disconnect(connection_);
    }
    // The server writes the image straight into the shared segment, so the returned pointer is
    // overwritten by the next grab; callers convert it before grabbing again. Null means the
    // request failed.
    const std::uint8_t* grab() {
        auto* reply = xcb_shm_get_image_reply(
            connection_,
            xcb_shm_get_image(connection_, root_, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr);
        std::free(reply);
        return reply ? memory_ : nullptr;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* memory_ = nullptr;
};

// A converted frame paired with the monotonic time its grab finished, which is passed to the
// encoder as the frame's time.
struct Timed {
    PixelBufferPtr picture;
    double grabbedAt = 0;
};

// Grab + convert on this thread, encode on another, handing over through a queue of two.
Result ourThroughput(double seconds) {
    ShmGrabber grabber;
    if (!grabber.open()) return {};
    FrameScaler scaler(4);
    auto encoder = VideoEncoder::create(makeFfmpegVideoCompression(), kWidth, kHeight, kBitrate, 60, {VideoConfig::Codec::h264});
    if (!encoder) return {};

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Timed> handoff;
    bool done = false;
    int frames = 0;
    const double start = monotonicSeconds(), measureFrom = start + kWarmUp, end = measureFrom + seconds;
    std::thread encoding([&] {
        // Set on the encoding thread before its first encode; only packets that come out inside
        // the measuring window, after the warm-up and before the end, are counted.
        encoder->onOutput = [&](const std::optional<VideoConfig>&, const VideoFrame&) {
            const double now = monotonicSeconds();
            if (now >= measureFrom && now <= end) ++frames;
        };
        while (true) {
            Timed next;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return done || !handoff.empty(); });
                // Returns only once done is set and the queue is empty, so up to two frames still
                // queued at the end are encoded first.
                if (handoff.empty()) return;
                next = std::move(handoff.front());
                handoff.pop_front();
            }
            // Wakes the grabber, which may be waiting for room in the queue.
            changed.notify_all();
            encoder->encode(*next.picture, next.grabbedAt);
        }
    });
    while (monotonicSeconds() < end) {
        const std::uint8_t* pixels = grabber.grab();
        const double grabbedAt = monotonicSeconds();
        if (!pixels) break;
        auto picture = std::make_shared<PixelBuffer>(kWidth, kHeight);
        scaler.convert(pixels, kWidth, kHeight, kWidth * 4, *picture);
        std::unique_lock lock(mutex);
        // At most two frames wait for the encoder; when it falls behind, the grab loop blocks here
        // instead of piling up frames.
        changed.wait(lock, [&] { return handoff.size() < 2; });
        handoff.push_back({std::move(picture), grabbedAt});
        changed.notify_all();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    encoding.join();
    // Packets per measured second: for example, 900 packets in a 6 s window gives 150 fps.
    return {frames / seconds, 0, 0};
}

// The real capture at its own pace feeding the encoder on a queue, as a session does.
Result realCapture(double seconds) {
    std::string error;
    auto displays = X11Displays::create(error);
    if (!displays) {
        std::fprintf(stderr, "video_path_bench: %s\n", error.c_str());
        return {};
    }
    auto encoder = VideoEncoder::create(makeFfmpegVideoCompression(), kWidth, kHeight, kBitrate, 60, {VideoConfig::Codec::h264});
    if (!encoder) return {};
    QueuePtr captureQueue = makeThreadQueue("brivel.capture");
    QueuePtr audioQueue = makeThreadQueue("brivel.audio");
    const double start = monotonicSeconds(), measureFrom = start + kWarmUp, end = measureFrom + seconds;
    std::vector<double> latencies;
    int frames = 0;
    double grabbedAt = 0;
    encoder->onOutput = [&](const std::optional<VideoConfig>&, const VideoFrame&) {
        const double now = monotonicSeconds();
        if (now < measureFrom || now > end) return;
        ++frames;
        latencies.push_back((now - grabbedAt) * 1000);
    };
    X11ScreenCapture capture;
    std::vector<double> encodeTimes;
    // Frames of any other size are skipped, so only full 1920x1080 frames are encoded and timed;
    // each encode call's duration in ms goes into encodeTimes.
    capture.onFrame = [&](ScreenFrame frame) {
        if (frame.buffer->width() != kWidth || frame.buffer->height() != kHeight) return;
        // The most recent grab time; an output packet's latency is its arrival time minus this, in
        // milliseconds.
        grabbedAt = frame.time;
        const double before = monotonicSeconds();
        encoder->encode(*frame.buffer, frame.time);
        encodeTimes.push_back((monotonicSeconds() - before) * 1000);
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    capture.start(CaptureConfig{displays->mainDisplayID(), kWidth, kHeight, false}, captureQueue, audioQueue,
                  [](std::optional<std::string> failure) {
                      if (failure) std::fprintf(stderr, "video_path_bench: capture: %s\n", failure->c_str());
                  });
    // Sleeps through the warm-up plus the measuring window while the capture drives the encoder on
    // its own queue.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::duration<double>(end - start));
    capture.stop([&] {
        std::lock_guard lock(mutex);
        stopped = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // Waits at most 5 s for the capture to report that it has stopped.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return stopped; });
    }
    // Let the capture queue finish what it holds before the encoder goes.
    std::promise<void> drained;
    // The callbacks refer to this function's locals by reference, so the function only returns
    // once the capture queue has run up to this task.
    captureQueue->async([&] { drained.set_value(); });
    drained.get_future().wait();
    return {frames / seconds, median(latencies), median(encodeTimes)};
}

// ---- size at equal quality ----------------------------------------------------------------

constexpr int kQualityFrames = 60;
// One fixed quantiser for both encodings, so their bits per frame are compared at the same
// quantisation.
constexpr int kQualityQp = 26;

using X264Options = std::vector<std::pair<std::string, std::string>>;

// When failure is set, every figure stays 0.
struct Size {
    double bitsPerFrame = 0;
    double lumaPsnr = 0;     // dB, over every frame
    double encodeMs = 0;     // per frame
    double encodeCpuMs = 0;  // per frame, all of x264's threads: what a busy machine does not blur
    std::string failure;
};

// CPU time of every thread in the process, so the span around an encode counts x264's worker
// threads as well as any other thread running then, such as the Painter's.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The same steps of the scrolling picture encoded by libx264 with `options` at one constant QP,
// on the host's thread count, each frame decoded again to see what it kept.
Size sizeAtQp(const X264Options& options, const std::vector<std::uint32_t>& picture) {
    Size result;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // Releases whichever of the three were allocated; the libavcodec free functions accept a
    // pointer to null.
    auto release = [&] {
        avcodec_free_context(&context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    };
    if (!context || !frame || !packet) {
        release();
        return {0, 0, 0, 0, "libx264 is not available"};
    }
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->time_base = AVRational{1, 60};
    context->framerate = AVRational{60, 1};
    // Key frame interval and B-frame count match ffmpegEncoderArguments, so the host's settings
    // are the same in both measurements.
    context->gop_size = 60 * 30;
    context->max_b_frames = 0;
    context->thread_count = FfmpegVideoOptions{}.threads;
    AVDictionary* dictionary = nullptr;
    for (const auto& [name, value] : options) av_dict_set(&dictionary, name.c_str(), value.c_str(), 0);
    // Set after the given options, so it replaces any qp they carry and both runs use QP 26.
    av_dict_set(&dictionary, "qp", std::to_string(kQualityQp).c_str(), 0);
    const int opened = avcodec_open2(context, codec, &dictionary);
    av_dict_free(&dictionary);
    if (opened < 0) {
        release();
        return {0, 0, 0, 0, "libx264 refuses the options"};
    }

    FrameScaler scaler(4);
    PixelBuffer input(kWidth, kHeight);
    media::VideoDecoder decoder("h264");
    double bits = 0, squaredError = 0, encodeSeconds = 0, encodeCpuSeconds = 0;
    long compared = 0;
    for (int n = 0; n < kQualityFrames; ++n) {
        // Frame n starts n x 12 pixels into the wide picture, and its rows are 2 x 1920 x 4 =
        // 15,360 bytes apart; frame 59 starts at column 708 and ends at column 2627, within the
        // 3840-pixel width.
        const auto* bgrx = reinterpret_cast<const std::uint8_t*>(picture.data() + size_t(n * kScrollStep));
        scaler.convert(bgrx, kWidth, kHeight, 2 * kWidth * 4, input);
        frame->format = AV_PIX_FMT_NV12;
        frame->width = kWidth;
        frame->height = kHeight;
        // The frame points into the converter's output buffer without copying, and the buffer is
        // refilled for each frame.
        frame->data[0] = input.luma();
        frame->data[1] = input.chroma();
        frame->linesize[0] = input.lumaStride();
        frame->linesize[1] = input.chromaStride();
        frame->pts = n;
        const double before = monotonicSeconds(), cpuBefore = processCpuSeconds();
        if (avcodec_send_frame(context, frame) < 0) break;
        // No flush is ever sent, so packets come out only while frames are being sent; a frame the
        // encoder still holds after the loop is never counted, and the check after the loop then
        // reports failure.
        while (avcodec_receive_packet(context, packet) == 0) {
            encodeSeconds += monotonicSeconds() - before;
            encodeCpuSeconds += processCpuSeconds() - cpuBefore;
            bits += 8.0 * packet->size;
            for (const auto& decoded : decoder.decode(ByteView(packet->data, size_t(packet->size)))) {
                // Compares each decoded luma plane with the frame just sent; the decoded plane is
                // packed at a stride of 1920, while the input uses its own stride.
                for (int y = 0; y < kHeight; ++y)
                    for (int x = 0; x < kWidth; ++x) {
                        const double difference =
                            double(input.luma()[y * input.lumaStride() + x]) - double(decoded.y[size_t(y * kWidth + x)]);
                        squaredError += difference * difference;
                    }
                ++compared;
            }
            av_packet_unref(packet);
        }
    }
    release();
    if (compared < kQualityFrames) return {0, 0, 0, 0, "not every frame came out and decoded at once"};
    // Mean squared error over every compared pixel, compared x 2,073,600.
    const double meanSquared = squaredError / (double(compared) * kWidth * kHeight);
    result.bitsPerFrame = bits / kQualityFrames;
    // PSNR = 10 log10(255² / MSE): an MSE of 6.5025 gives 40.0 dB; an exact match is reported as
    // 99 dB.
    result.lumaPsnr = meanSquared > 0 ? 10 * std::log10(255.0 * 255.0 / meanSquared) : 99;
    result.encodeMs = encodeSeconds * 1000 / kQualityFrames;
    result.encodeCpuMs = encodeCpuSeconds * 1000 / kQualityFrames;
    return result;
}

}  // namespace
}  // namespace brivel

int main(int argc, char** argv) {
    using namespace brivel;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "video_path_bench: needs an X display (DISPLAY); scripts/lib/services.sh starts one\n");
        return 1;
    }
    // The optional first argument is the length of each measuring window in seconds, 6 by default.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
    Painter painter;
    if (!painter.start()) {
        std::fprintf(stderr, "video_path_bench: cannot draw on the display\n");
        return 1;
    }
    // Gives the scrolling thread a moment, so the screen is already changing when the first
    // measurement starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::string loadBefore = loadAverage();
    // The measurements run one after another, so none competes with another for the CPU; the load
    // average is printed from before and after them.
    const double reference = ffmpegFps(seconds);
    const Result ours = ourThroughput(seconds);
    const Result real = realCapture(seconds);
    const auto picture = widePicture();
    // The baseline is plain x264 ultrafast with zero-latency tuning and forced IDR frames, encoded
    // from the same picture as the host's settings.
    const Size baseline = sizeAtQp({{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}}, picture);
    const Size host = sizeAtQp(x264StreamOptions(), picture);

    std::printf("load average %s before, %s after (%u cores)\n", loadBefore.c_str(), loadAverage().c_str(),
                std::thread::hardware_concurrency());
    std::printf("ffmpeg x11grab + libx264 with the host's settings (%s): %.1f fps\n", ffmpegEncoderArguments().c_str(),
                reference);
    std::printf("grab + NV12 + VideoEncoder (H.264 Constrained High), unthrottled: %.1f fps\n", ours.fps);
    // An unmeasured latency of 0 fails the under-6 ms target instead of passing it.
    std::printf("X11ScreenCapture (60 fps cap) + VideoEncoder: %.1f fps, median capture-to-packet %.2f ms (target < 6: %s), "
                "of which encoding %.2f ms\n",
                real.fps, real.medianLatencyMs, verdict(real.medianLatencyMs > 0 && real.medianLatencyMs < 6),
                real.medianEncodeMs);
    int status = 0;
    // Bits per frame are printed only when both encodings succeeded; otherwise the first failure
    // is shown and the exit status becomes 1.
    if (!baseline.failure.empty() || !host.failure.empty()) {
        std::printf("bits per frame unavailable: %s\n", (baseline.failure.empty() ? host.failure : baseline.failure).c_str());
        status = 1;
    } else {
        std::printf("bits per frame at equal quality (QP %d, %d steps of the scrolling picture, %dx%d):\n", kQualityQp,
                    kQualityFrames, kWidth, kHeight);
        std::printf("   before, x264 ultrafast (Constrained Baseline: CAVLC, 4x4 transform only): %.1f kbit per frame, "
                    "luma PSNR %.2f dB, encoding %.2f ms (%.2f ms of CPU) per frame\n",
                    baseline.bitsPerFrame / 1000, baseline.lumaPsnr, baseline.encodeMs, baseline.encodeCpuMs);
        // The saving is relative to the baseline: 200 kbit before and 150 kbit after prints 25.0%
        // fewer.
        std::printf("   after, the host's Constrained High (CABAC, 8x8 transform): %.1f kbit per frame (%.1f%% fewer), "
                    "luma PSNR %.2f dB, encoding %.2f ms (%.2f ms of CPU) per frame\n",
                    host.bitsPerFrame / 1000, 100 * (1 - host.bitsPerFrame / baseline.bitsPerFrame), host.lumaPsnr,
                    host.encodeMs, host.encodeCpuMs);
    }
    // A zero from ffmpeg or from the host's path leaves no ratio and exits 1 whatever the sizes
    // gave.
    if (reference <= 0 || ours.fps <= 0) {
        std::printf("ratio unavailable\n");
        return 1;
    }
    std::printf("ratio %.2f (target >= 2.5: %s)\n", ours.fps / reference, verdict(ours.fps / reference >= 2.5));
    return status;
}
