#pragma once

#include <memory>
#include <string>

#include "platform/Displays.hpp"

namespace brivel {

// The displays of an X server: its RandR 1.5 monitors. A thread of its own watches RandR events
// and tells the observers about layout changes.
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
    AddResult addMonitor(const std::string& name, const Rect& bounds) override;
    bool removeMonitor(std::uint32_t id) override;

    struct Impl;

private:
    explicit X11Displays(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brivel
