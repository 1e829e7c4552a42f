#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Displays.hpp"

namespace brivel::test {

// Displays that a test lays out by hand. Observers are told through their queues on every
// change the test makes (setDisplays) and on added or removed monitors.
class FakeDisplays final : public Displays {
public:
    FakeDisplays() = default;
    explicit FakeDisplays(std::vector<DisplayDescription> displays) : displays_(std::move(displays)) {}

    // A 1920x1080 primary display with id 1 at the origin.
    static std::shared_ptr<FakeDisplays> single();

    std::vector<DisplayDescription> list() override;
    std::optional<Point> pointerLocation() override;
    ObserverID observeChanges(QueuePtr queue, std::function<void()> observer) override;
    void removeObserver(ObserverID id) override;
    // Places the display beside the others like the X server's; it fails when it would reach
    // past `screen` (when set).
    AddResult addVirtualDisplay(const VirtualDisplayRequest& request) override;
    bool removeVirtualDisplay(std::uint32_t id) override;
    void removeVirtualDisplays() override;

    void setDisplays(std::vector<DisplayDescription> displays);
    void setPointer(std::optional<Point> location);
    // Runs inside every list(), on the caller's thread: lets a test act in the middle of a caller.
    std::function<void()> onList;

    // Scripting and records of the extra displays; set before the code under test runs.
    std::optional<Rect> screen;                 // the room displays may take, none for no limit
    bool hideAddedDisplays = false;             // added displays exist but are not listed
    std::vector<VirtualDisplayRequest> addedRequests() const;
    std::vector<std::uint32_t> removedDisplays() const;

private:
    void notify();

    mutable std::mutex mutex_;
    std::vector<VirtualDisplayRequest> added_;
    std::vector<std::uint32_t> removed_;
    std::vector<DisplayDescription> hidden_;
    std::vector<DisplayDescription> displays_;
    std::optional<Point> pointer_ = Point{0, 0};
    std::map<ObserverID, std::pair<QueuePtr, std::function<void()>>> observers_;
    ObserverID nextObserver_ = 1;
    std::uint32_t nextID_ = 1000;
    std::vector<std::uint32_t> addedIDs_;
};

}  // namespace brivel::test
