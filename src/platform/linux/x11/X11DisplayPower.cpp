/*
 * Keeps the X display awake by holding its screen saver suspended through one connection, which a
 * mutex guards. holdDisplayAwake asks for a suspension at once and returns a hold that shares the
 * connection. Releasing or destroying that hold asks the server to lift the suspension, so holds
 * and this object may end in any order.
 */
#include "platform/linux/x11/X11DisplayPower.hpp"

#include <xcb/screensaver.h>

#include <atomic>
#include <mutex>

#include "platform/linux/x11/Xcb.hpp"

namespace brivel {

struct X11DisplayPower::Shared {
    std::unique_ptr<xcb::Connection> connection;
    std::mutex mutex;

    // Sends the suspend (on) or resume request as a checked request and waits for the server's
    // answer; true when no error came back. The lock keeps calls from several holds from
    // interleaving on the one connection.
    bool suspend(bool on) {
        std::lock_guard lock(mutex);
        xcb_connection_t* c = connection->get();
        if (on) xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);  // counts as user activity
        xcb::Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_screensaver_suspend_checked(c, on ? 1 : 0)));
        return !error;
    }
};

namespace {

class X11PowerHold final : public PowerHold {
public:
    explicit X11PowerHold(std::shared_ptr<X11DisplayPower::Shared> shared) : shared_(std::move(shared)) {}
    ~X11PowerHold() override { release(); }
    void release() override {
        // Only the first of release() and the destructor resumes the saver, so a hold released by
        // hand and then destroyed resumes once.
        if (released_.exchange(true)) return;
        shared_->suspend(false);
    }

private:
    std::shared_ptr<X11DisplayPower::Shared> shared_;
    std::atomic<bool> released_{false};
};

}  // namespace

std::shared_ptr<X11DisplayPower> X11DisplayPower::create(std::string& error) {
    auto shared = std::make_shared<Shared>();
    shared->connection = xcb::Connection::open(error);
    if (!shared->connection) return nullptr;
    xcb_connection_t* c = shared->connection->get();
    xcb::Reply<xcb_screensaver_query_version_reply_t> version(
        xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr));
    if (!version || (version->server_major_version == 1 && version->server_minor_version < 1)) {
        error = "The X server cannot suspend its screen saver (MIT-SCREEN-SAVER 1.1)";
        return nullptr;
    }
    return std::shared_ptr<X11DisplayPower>(new X11DisplayPower(std::move(shared)));
}

X11DisplayPower::X11DisplayPower(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
X11DisplayPower::~X11DisplayPower() = default;

std::unique_ptr<PowerHold> X11DisplayPower::holdDisplayAwake(const std::string&) {
    shared_->suspend(true);
    return std::make_unique<X11PowerHold>(shared_);
}

}  // namespace brivel
