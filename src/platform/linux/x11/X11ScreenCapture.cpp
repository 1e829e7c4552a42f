#include "platform/linux/x11/X11ScreenCapture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Log.hpp"
#include "platform/linux/x11/FrameScaler.hpp"
#include "platform/linux/x11/OwnWindows.hpp"
#include "platform/linux/x11/PixelBufferPool.hpp"
#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

namespace {

constexpr char kDisplayGone[] = "The display is gone";
constexpr char kConnectionLost[] = "The connection to the X server was lost";
constexpr char kNotRunning[] = "The screen capture is not running";

// Set while a callback runs: a capture released from inside its own callback cannot wait for
// its thread, which waits for that callback to return.
thread_local bool insideDelivery = false;

// The callbacks of one run and the gate that stops them: deliveries hold it shared while they
// call out, the end of the run closes it exclusively, so nothing is called after the stop.
struct Outputs {
    std::function<void(ScreenFrame)> onFrame;
    std::function<void(AudioBuffer)> onAudio;
    std::function<void(std::string)> onStop;
    QueuePtr frameQueue, audioQueue;
    std::shared_mutex gate;
    bool open = true;

    template <class F>
    void deliver(F&& call) {
        std::shared_lock lock(gate);
        if (!open) return;
        const bool outer = insideDelivery;
        insideDelivery = true;
        call();
        insideDelivery = outer;
    }
    void close() {
        std::unique_lock lock(gate);
        open = false;
    }
};

int even(int value) { return value & ~1; }

// The X side of one capture: connection, shared memory, damage tracking and conversion.
class Grabber {
public:
    explicit Grabber(int scaleThreads) : pool_(X11ScreenCapture::kPoolSize), scaler_(scaleThreads) {}
    ~Grabber() {
        if (!connection_) return;
        xcb_connection_t* c = connection_->get();
        ownWindows_.reset();
        if (damage_) xcb_damage_destroy(c, damage_);
        if (region_) xcb_xfixes_destroy_region(c, region_);
        releaseSegment();
        xcb_flush(c);
    }

    std::optional<std::string> open() {
        std::string error;
        connection_ = xcb::Connection::open(error);
        if (!connection_) return error;
        xcb_connection_t* c = connection_->get();
        if (!xcb_get_extension_data(c, &xcb_shm_id)->present)
            return "The X server does not offer shared memory (MIT-SHM)";
        const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (!damage->present || !xcb_get_extension_data(c, &xcb_xfixes_id)->present)
            return "The X server does not report screen changes (DAMAGE)";
        if (!connection_->hasMonitors()) return "The X server does not list monitors (RandR 1.5)";
        if (auto unsupported = checkPixelFormat()) return unsupported;

        // Both extensions must hear our version before their requests are valid.
        xcb::Reply<xcb_xfixes_query_version_reply_t> xfixes(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        xcb::Reply<xcb_damage_query_version_reply_t> damageVersion(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!xfixes || !damageVersion) return "The X server does not report screen changes (DAMAGE)";
        damageEvent_ = std::uint8_t(damage->first_event + XCB_DAMAGE_NOTIFY);
        randrEventBase_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;

        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        region_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region_, 0, nullptr);
        ownWindows_ = std::make_unique<xcb::OwnWindows>(c, connection_->root());
        xcb_randr_select_input(c, connection_->root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
        xcb_flush(c);
        return std::nullopt;
    }

    // Looks the display up again and sizes everything for it; `changed` tells whether the area
    // or the output size moved. On failure nothing changes.
    std::optional<std::string> configure(const CaptureConfig& config, bool* changed = nullptr) {
        auto display = xcb::findMonitor(xcb::monitors(*connection_), config.displayID);
        if (!display) return kDisplayGone;
        const auto area = visiblePart(display->bounds);
        if (!area) return kDisplayGone;
        int width = even(config.width), height = even(config.height);
        if (width < 2 || height < 2) {
            // No size asked for: the display's own, which must still be at least 2x2.
            width = even(area->width);
            height = even(area->height);
        }
        if (width < 2 || height < 2) return kDisplayGone;
        if (auto error = ensureSegment(size_t(area->width) * size_t(area->height) * 4)) return error;
        const bool moved = area->x != area_.x || area->y != area_.y || area->width != area_.width ||
                           area->height != area_.height;
        if (changed) *changed = moved || width != outputWidth_ || height != outputHeight_;
        if (moved) markAllChanged();
        if (moved || width != outputWidth_ || height != outputHeight_) currentAt_.clear();
        rowReadAt_.resize(size_t(area->height), 0);
        area_ = *area;
        outputWidth_ = width;
        outputHeight_ = height;
        return std::nullopt;
    }

    int fileDescriptor() const { return xcb_get_file_descriptor(connection_->get()); }
    bool broken() const { return connection_->broken(); }

    // Reads what the server sent: whether anything was drawn, whether the monitors changed.
    void readEvents(bool& damaged, bool& layoutChanged) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->get())) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == damageEvent_)
                damaged = true;
            else if (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase_ + XCB_RANDR_NOTIFY)
                layoutChanged = true;
            else
                ownWindows_->notice(*event);
            std::free(event);
        }
    }

    // The next grab reads the whole display again, not only the rows that changed.
    void markAllChanged() {
        changedTop_ = 0;
        changedBottom_ = std::numeric_limits<int>::max();
    }

    // Takes the damage collected so far and tells whether any of it lies on the display, outside
    // what this program's own windows show. The rows it touches are read at the next grab; events
    // read meanwhile are noted as readEvents does.
    bool damageTouchesDisplay(bool& damaged, bool& layoutChanged) {
        xcb_connection_t* c = connection_->get();
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        if (ownWindows_->any()) {
            // Whatever the server sent before taking the damage arrives before this reply: a window
            // of ours reshaped or moved by then is known before its area is left out. Else a change
            // made just after a reshape could be taken for ours and lost.
            xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            readEvents(damaged, layoutChanged);
        }
        ownWindows_->subtractFrom(region_);
        xcb::Reply<xcb_xfixes_fetch_region_reply_t> reply(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
        if (!reply) {
            // Cannot tell what changed: everything may have.
            markAllChanged();
            return true;
        }
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        bool touches = false;
        for (int i = 0; i < count; ++i) {
            const Area& a = area_;
            if (rects[i].x < a.x + a.width && rects[i].x + rects[i].width > a.x && rects[i].y < a.y + a.height &&
                rects[i].y + rects[i].height > a.y) {
                touches = true;
                changedTop_ = std::min(changedTop_, std::max(0, rects[i].y - a.y));
                changedBottom_ = std::max(changedBottom_, std::min(a.height, rects[i].y + rects[i].height - a.y));
            }
        }
        return touches;
    }

    // One frame, or none when every pooled buffer is still in use. Errors end the capture.
    std::optional<ScreenFrame> grab(std::string& error) {
        auto buffer = pool_.acquire(outputWidth_, outputHeight_);
        if (!buffer) return std::nullopt;
        // The segment keeps the last picture read: only the rows changed since are read again,
        // whole rows, so that they land in place. A small change costs a small copy.
        const int top = std::clamp(changedTop_, 0, area_.height);
        const int bottom = std::clamp(changedBottom_, top, area_.height);
        const std::uint64_t serial = ++grabs_;
        if (bottom > top) {
            xcb_connection_t* c = connection_->get();
            xcb_generic_error_t* failure = nullptr;
            xcb::Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, connection_->root(), std::int16_t(area_.x), std::int16_t(area_.y + top),
                                  std::uint16_t(area_.width), std::uint16_t(bottom - top), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, std::uint32_t(size_t(top) * size_t(area_.width) * 4)),
                &failure));
            if (!reply) {
                std::free(failure);
                error = broken() ? kConnectionLost : kDisplayGone;
                return std::nullopt;
            }
            std::fill(rowReadAt_.begin() + top, rowReadAt_.begin() + bottom, serial);
        }
        changedTop_ = std::numeric_limits<int>::max();
        changedBottom_ = 0;
        const double time = monotonicSeconds();
        if (!convertInto(*buffer, serial)) {
            error = "The screen image cannot be converted";
            return std::nullopt;
        }
        return ScreenFrame{std::move(buffer), time};
    }

private:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // A pooled picture comes back as it was last filled: at the display's own size, only the rows
    // read since then are converted again. Consumers only read the pictures they are given.
    bool convertInto(PixelBuffer& out, std::uint64_t serial) {
        const int stride = area_.width * 4;
        if (out.width() != area_.width || out.height() != area_.height)
            return scaler_.convert(memory_, area_.width, area_.height, stride, out);
        int first = 0, end = area_.height;
        if (const auto known = currentAt_.find(&out); known != currentAt_.end()) {
            first = area_.height;
            end = 0;
            for (int row = 0; row < area_.height; ++row)
                if (rowReadAt_[size_t(row)] > known->second) {
                    first = std::min(first, row);
                    end = row + 1;
                }
            // Whole row pairs: a chroma row covers two.
            first &= ~1;
            end = std::min(area_.height, (end + 1) & ~1);
        }
        if (end > first) scaler_.convertRows(memory_, stride, first, end - first, out);
        currentAt_[&out] = serial;
        return true;
    }

    std::optional<std::string> checkPixelFormat() {
        const xcb_setup_t* setup = xcb_get_setup(connection_->get());
        const xcb_screen_t* screen = connection_->screen();
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return "The X server's pixel byte order is not supported";
        bool fourBytes = false;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == screen->root_depth && it.data->bits_per_pixel == 32) fourBytes = true;
        bool bgr = false;
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == screen->root_visual)
                    bgr = visuals.data->red_mask == 0xff0000 && visuals.data->green_mask == 0xff00 &&
                          visuals.data->blue_mask == 0xff;
        if (!fourBytes || !bgr) return "The X server's pixel format is not supported (24-bit true colour needed)";
        return std::nullopt;
    }

    // The part of a monitor that lies on the root window: only that can be read.
    std::optional<Area> visiblePart(const Rect& bounds) {
        xcb_connection_t* c = connection_->get();
        xcb::Reply<xcb_get_geometry_reply_t> root(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, connection_->root()), nullptr));
        if (!root) return std::nullopt;
        const int left = std::max(0, int(bounds.x)), top = std::max(0, int(bounds.y));
        const int right = std::min(int(root->width), int(bounds.x + bounds.width));
        const int bottom = std::min(int(root->height), int(bounds.y + bounds.height));
        if (right - left < 1 || bottom - top < 1) return std::nullopt;
        return Area{left, top, right - left, bottom - top};
    }

    std::optional<std::string> ensureSegment(size_t bytes) {
        if (memory_ && segmentSize_ >= bytes) return std::nullopt;
        // The old segment goes only once the new one is attached: a failure leaves the capture
        // as it was.
        xcb_connection_t* c = connection_->get();
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return "Cannot allocate shared memory for the screen image";
        void* memory = shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return "Cannot allocate shared memory for the screen image";
        }
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        xcb::Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0)));
        // Marked for removal at once: the kernel frees it when both sides have detached.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            shmdt(memory);
            return "The X server cannot share memory with this program (MIT-SHM)";
        }
        releaseSegment();
        memory_ = static_cast<std::uint8_t*>(memory);
        segment_ = segment;
        segmentSize_ = bytes;
        markAllChanged();
        return std::nullopt;
    }

    void releaseSegment() {
        if (!memory_) return;
        xcb_shm_detach(connection_->get(), segment_);
        shmdt(memory_);
        memory_ = nullptr;
        segmentSize_ = 0;
    }

    std::unique_ptr<xcb::Connection> connection_;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    std::unique_ptr<xcb::OwnWindows> ownWindows_;
    std::uint8_t damageEvent_ = 0, randrEventBase_ = 0;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* memory_ = nullptr;
    size_t segmentSize_ = 0;
    Area area_;
    // Rows of the area changed since the segment was last read, [top, bottom); none when top >= bottom.
    int changedTop_ = 0, changedBottom_ = std::numeric_limits<int>::max();
    // The grab each row of the segment was last read at, and the grab up to which each pooled
    // picture at the display's size is current (forgotten when the sizes change).
    std::uint64_t grabs_ = 0;
    std::vector<std::uint64_t> rowReadAt_;
    std::unordered_map<const PixelBuffer*, std::uint64_t> currentAt_;
    int outputWidth_ = 0, outputHeight_ = 0;
    PixelBufferPool pool_;
    FrameScaler scaler_;
};

}  // namespace

struct X11ScreenCapture::Engine : std::enable_shared_from_this<Engine> {
    std::shared_ptr<Outputs> outputs = std::make_shared<Outputs>();
    SoundCaptureFactory makeSound;
    int scaleThreads = 4;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread thread;

    std::mutex mutex;  // guards what the callers hand the thread
    bool stopRequested = false;
    bool finished = false;
    std::vector<std::pair<CaptureConfig, Completion>> updates;
    std::vector<std::function<void()>> stopDones;

    ~Engine() {
        if (wake >= 0) ::close(wake);
    }

    void signal() {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void requestStop(std::function<void()> done) {
        {
            std::lock_guard lock(mutex);
            if (!finished) {
                stopRequested = true;
                if (done) stopDones.push_back(std::move(done));
                signal();
                return;
            }
        }
        if (done) done();
    }

    void requestUpdate(const CaptureConfig& config, Completion done) {
        {
            std::lock_guard lock(mutex);
            if (!finished) {
                updates.emplace_back(config, std::move(done));
                signal();
                return;
            }
        }
        if (done) done(kNotRunning);
    }

    void run(CaptureConfig config, Completion startDone) {
        Grabber grabber(scaleThreads);
        auto error = grabber.open();
        if (!error) error = grabber.configure(config);
        if (error) {
            finish();
            if (startDone) startDone(error);
            return;
        }
        SoundCapturePtr sound;
        switchSound(sound, config.audio);
        // Let go of it at once: what it holds (the caller's session, say) must not live as long as
        // the capture does.
        if (auto done = std::exchange(startDone, nullptr)) done(std::nullopt);

        const std::string failure = loop(grabber, config, sound);
        if (sound) sound->stop();
        if (!failure.empty()) {
            log::info("Screen capture stopped: " + failure);
            outputs->deliver([&] {
                if (outputs->onStop) outputs->onStop(failure);
            });
        }
        finish();
    }

    // Monitors set or deleted by other programs raise no RandR event: the display is looked up
    // again this often.
    static constexpr double kLayoutCheckPeriod = 0.5;

    // Grabs at the frame rate until stopped; returns the reason when the capture fails.
    std::string loop(Grabber& grabber, CaptureConfig& config, SoundCapturePtr& sound) {
        const double period = 1.0 / kFramesPerSecond;
        double lastLayoutCheck = monotonicSeconds();
        bool mustDeliver = true;  // the first frame, and the first after every change, is complete
        bool damaged = false;
        double next = monotonicSeconds();
        pollfd fds[2] = {{grabber.fileDescriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
        bool layoutChanged = false;
        while (true) {
            // A still screen must cost nothing: with nothing drawn and nothing owed, sleep until
            // the X server reports a change or the layout check is due, not every tick. Events
            // xcb queued during the last round trips never wake the poll, so take them first.
            grabber.readEvents(damaged, layoutChanged);
            const bool idle = !mustDeliver && !damaged && !layoutChanged;
            const double wakeAt = idle ? std::max(next, lastLayoutCheck + kLayoutCheckPeriod) : next;
            const double wait = std::max(0.0, wakeAt - monotonicSeconds());
            timespec timeout{time_t(wait), long((wait - std::floor(wait)) * 1e9)};
            if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) return "The capture cannot wait for the X server";
            std::uint64_t ignored;
            (void)!::read(wake, &ignored, sizeof ignored);

            std::vector<std::pair<CaptureConfig, Completion>> pending;
            {
                std::lock_guard lock(mutex);
                if (stopRequested) return {};
                pending.swap(updates);
            }
            for (auto& [wanted, done] : pending) {
                auto error = grabber.configure(wanted);
                if (!error) {
                    if (wanted.audio != config.audio) switchSound(sound, wanted.audio);
                    config = wanted;
                    mustDeliver = true;
                }
                if (done) done(error);
            }

            grabber.readEvents(damaged, layoutChanged);
            if (grabber.broken()) return kConnectionLost;
            double now = monotonicSeconds();
            if (layoutChanged || now - lastLayoutCheck >= kLayoutCheckPeriod) {
                lastLayoutCheck = now;
                const bool reported = std::exchange(layoutChanged, false);
                bool changed = false;
                if (auto error = grabber.configure(config, &changed)) return *error;
                if (changed || reported) {
                    // A new mode may redraw the screen without reporting it as damage.
                    mustDeliver = true;
                    grabber.markAllChanged();
                }
                now = monotonicSeconds();
            }

            // The frame rate limits grabs, not looks at the damage: a change after a tick that found
            // nothing (another program's, or only our own windows') is grabbed at once.
            if (now < next) continue;
            if (damaged) {
                damaged = false;
                if (grabber.damageTouchesDisplay(damaged, layoutChanged)) mustDeliver = true;
            }
            if (!mustDeliver) continue;
            next += period;
            if (next < now) next = now + period;  // late: skip the missed ticks, keep the pace
            std::string error;
            auto frame = grabber.grab(error);
            if (!error.empty()) return error;
            if (!frame) continue;  // every buffer is still in use: try again next tick
            mustDeliver = false;
            outputs->frameQueue->async([outputs = outputs, frame = std::move(*frame)]() mutable {
                outputs->deliver([&] {
                    if (outputs->onFrame) outputs->onFrame(std::move(frame));
                });
            });
        }
    }

    void switchSound(SoundCapturePtr& sound, bool on) {
        if (!on) {
            if (sound) sound->stop();
            sound.reset();
            return;
        }
        if (sound || !makeSound) return;
        sound = makeSound();
        if (!sound) return;
        auto error = sound->start(
            [outputs = outputs](AudioBuffer block) {
                outputs->audioQueue->async([outputs, block = std::move(block)]() mutable {
                    outputs->deliver([&] {
                        if (outputs->onAudio) outputs->onAudio(std::move(block));
                    });
                });
            },
            [](std::string reason) { log::info("Sound capture stopped: " + reason); });
        if (error) {
            // The picture goes on without sound.
            log::info("Sound capture unavailable: " + *error);
            sound.reset();
        }
    }

    void finish() {
        std::vector<std::function<void()>> dones;
        std::vector<std::pair<CaptureConfig, Completion>> unanswered;
        {
            std::lock_guard lock(mutex);
            finished = true;
            dones.swap(stopDones);
            unanswered.swap(updates);
        }
        outputs->close();
        for (auto& [config, done] : unanswered)
            if (done) done(kNotRunning);
        for (auto& done : dones) done();
    }
};

X11ScreenCapture::X11ScreenCapture(SoundCaptureFactory makeSound, int scaleThreads)
    : makeSound_(std::move(makeSound)), scaleThreads_(scaleThreads) {}

X11ScreenCapture::~X11ScreenCapture() {
    if (!engine_) return;
    engine_->requestStop(nullptr);
    if (!engine_->thread.joinable()) return;
    // Released from one of its own completions or callbacks, it cannot wait for the thread: the
    // thread ends on its own and keeps what it needs.
    if (engine_->thread.get_id() == std::this_thread::get_id() || insideDelivery)
        engine_->thread.detach();
    else
        engine_->thread.join();
}

void X11ScreenCapture::start(const CaptureConfig& config, QueuePtr frameQueue, QueuePtr audioQueue, Completion done) {
    if (engine_) {
        if (done) done("The screen capture was started already");
        return;
    }
    engine_ = std::make_shared<Engine>();
    engine_->makeSound = makeSound_;
    engine_->scaleThreads = scaleThreads_;
    Outputs& outputs = *engine_->outputs;
    outputs.onFrame = onFrame;
    outputs.onAudio = onAudio;
    outputs.onStop = onStop;
    outputs.frameQueue = std::move(frameQueue);
    outputs.audioQueue = std::move(audioQueue);
    if (engine_->wake < 0) {
        engine_->finish();
        if (done) done("Cannot create an event descriptor");
        return;
    }
    engine_->thread = std::thread([engine = engine_, config, done = std::move(done)]() mutable {
        engine->run(config, std::move(done));
    });
}

void X11ScreenCapture::update(const CaptureConfig& config, Completion done) {
    if (!engine_) {
        if (done) done(kNotRunning);
        return;
    }
    engine_->requestUpdate(config, std::move(done));
}

void X11ScreenCapture::stop(std::function<void()> done) {
    if (!engine_) {
        if (done) done();
        return;
    }
    engine_->requestStop(std::move(done));
}

}  // namespace brivel
