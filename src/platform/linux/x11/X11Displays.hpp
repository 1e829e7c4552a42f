#pragma once

#include <memory>
#include <string>

#include "platform/Displays.hpp"

namespace brivel {

// The displays of an X server: its RandR 1.5 monitors. A thread of its own watches RandR events
// and tells the observers about layout changes.
//
// An extra display goes on a virtual head of the driver where the server has one free (its
// screen grows to take it, within the server's limits), else on a monitor over the part of the
// screen that no monitor shows (a headless server started larger than its main monitor). A
// server with neither refuses it. Its monitor's name is the display's name and serial; the list
// shows the name alone, and the display's scale.
//
// The server keeps such a display after its maker is gone, so each is recorded on the server
// (X11DisplayRecord): a start, and each new display, first removes what runs of this program
// that have ended left there. Other monitors, and those of hosts still running, are never
// touched.
class X11Displays final : public Displays {
public:
    // None, with a readable reason in `error`, when the server cannot be reached or has no RandR
    // 1.5.
    static std::shared_ptr<X11Displays> create(std::string& error);
    ~X11Displays() override;

    std::vector<DisplayDescription> list() override;
    std::optional<Point> pointerLocation() override;
    ObserverID observeChanges(QueuePtr queue, std::function<void()> observer) override;
    void removeObserver(ObserverID id) override;
    AddResult addVirtualDisplay(const VirtualDisplayRequest& request) override;
    bool removeVirtualDisplay(std::uint32_t id) override;
    void removeVirtualDisplays() override;

    struct Impl;

private:
    explicit X11Displays(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brivel
