/*
 * Turns X events, inotify records and pidfd readiness into wakes for until(), which polls every
 * source it still can, discards what each delivered and checks the test's condition again.
 * Registration only adds sources to Impl. A failed X connection, an unwatchable folder or an
 * unopenable pidfd is silently left out, so the wait then ends on the condition or the deadline
 * alone.
 */
#include "support/desktop/ChangeWatch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace brivel::test {

namespace {

// xcb replies are allocated with malloc; tying each one to std::free releases it on every return
// path.
template <class Reply>
using Owned = std::unique_ptr<Reply, void (*)(void*)>;

// One connection to an X server that reports either its window tree's changes or its
// CLIPBOARD's owner.
class XSource {
public:
    XSource(const std::string& display, bool windows) : windows_(windows) {
        // An empty name passes null, so xcb reads $DISPLAY. On a failed connection nothing is
        // selected and usable() reports false.
        connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        if (windows_)
            selectTree(root_);
        else
            selectClipboard();
        xcb_flush(connection_);
    }
    ~XSource() { xcb_disconnect(connection_); }
    XSource(const XSource&) = delete;
    XSource& operator=(const XSource&) = delete;

    bool usable() const { return !xcb_connection_has_error(connection_); }
    int fd() const { return xcb_get_file_descriptor(connection_); }

    // Takes in what arrived. Windows made or moved in since are watched too: a window mapped
    // inside one made after the watch began (a tray icon docked in its panel) is heard of.
    void drain() {
        bool treeChanged = false;
        while (auto* event = xcb_poll_for_event(connection_)) {
            // The high bit only marks events sent by another client, so it is masked off before
            // comparing types.
            const auto type = event->response_type & 0x7f;
            treeChanged = treeChanged || type == XCB_CREATE_NOTIFY || type == XCB_REPARENT_NOTIFY;
            std::free(event);
        }
        // Only a new or reparented window can bring in a subtree with no events selected. Walking
        // the whole tree again from the root covers it, and windows already selected just get the
        // same mask again.
        if (windows_ && treeChanged) {
            selectTree(root_);
            xcb_flush(connection_);
        }
    }

private:
    void selectTree(xcb_window_t window) {
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                   XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
        Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr),
                                           std::free);
        if (!tree) return;  // gone meanwhile
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        // Recursion reaches every depth, at one blocking round trip to the server per window.
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) selectTree(children[i]);
    }

    void selectClipboard() {
        // XFixes requests need the client's version announced first. The atom is interned with
        // creation allowed. If either reply is missing, nothing is selected and the source stays
        // silent.
        Owned<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr), std::free);
        const char name[] = "CLIPBOARD";
        Owned<xcb_intern_atom_reply_t> atom(
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr),
            std::free);
        if (!version || !atom) return;
        xcb_xfixes_select_selection_input(connection_, root_, atom->atom,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    bool windows_;
};

}  // namespace

struct ChangeWatch::Impl {
    std::vector<std::unique_ptr<XSource>> servers;
    int inotify = -1;
    std::vector<int> processes;  // pidfds; one that reported its process's end is let go

    ~Impl() {
        if (inotify >= 0) close(inotify);
        for (int fd : processes) close(fd);
    }

    void drainFolders() {
        // Only emptying the queue matters, not the records; the loop ends once the non-blocking
        // read finds nothing left or fails.
        alignas(inotify_event) char buffer[4096];
        while (read(inotify, buffer, sizeof(buffer)) > 0) {
        }
    }
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {}
ChangeWatch::~ChangeWatch() = default;

ChangeWatch& ChangeWatch::windows(const std::string& display) {
    impl_->servers.push_back(std::make_unique<XSource>(display, true));
    return *this;
}

ChangeWatch& ChangeWatch::clipboard(const std::string& display) {
    impl_->servers.push_back(std::make_unique<XSource>(display, false));
    return *this;
}

ChangeWatch& ChangeWatch::folder(const std::string& path) {
    // One inotify instance, made on the first folder, serves every folder.
    if (impl_->inotify < 0) impl_->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl_->inotify >= 0)
        inotify_add_watch(impl_->inotify, path.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    return *this;
}

ChangeWatch& ChangeWatch::process(pid_t pid) {
    // If pidfd_open fails, for example because the process is already gone, that process is not
    // watched.
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) impl_->processes.push_back(fd);
    return *this;
}

bool ChangeWatch::until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Casting to whole milliseconds counts under 1 ms left as expired, so poll always gets at
        // least 1 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::vector<pollfd> fds;
        for (const auto& server : impl_->servers)
            if (server->usable()) fds.push_back({server->fd(), POLLIN, 0});
        if (impl_->inotify >= 0) fds.push_back({impl_->inotify, POLLIN, 0});
        // Processes go last, so their entries run from firstProcess to the end in the same order
        // as impl_->processes.
        const std::size_t firstProcess = fds.size();
        for (int fd : impl_->processes) fds.push_back({fd, POLLIN, 0});
        // Nothing left to hear from (a server gone, a process ended): only the deadline.
        if (::poll(fds.data(), fds.size(), int(left.count())) <= 0) continue;
        // Every source is drained whatever woke poll, so data already read does not wake the next
        // poll at once.
        for (const auto& server : impl_->servers)
            if (server->usable()) server->drain();
        if (impl_->inotify >= 0) impl_->drainFolders();
        // An ended process stays readable: it has told what it had to.
        std::vector<int> running;
        // Any revents, POLLHUP or POLLERR included, counts as the process having ended.
        for (std::size_t i = firstProcess; i < fds.size(); ++i) {
            if (fds[i].revents)
                close(fds[i].fd);
            else
                running.push_back(fds[i].fd);
        }
        impl_->processes = std::move(running);
    }
    return true;
}

}  // namespace brivel::test
