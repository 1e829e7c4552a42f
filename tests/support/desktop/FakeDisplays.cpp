/*
 * Keeps a display list that a test sets and that addVirtualDisplay() and removeVirtualDisplay()
 * grow or shrink, recording every request and removal. Each change reaches observers by posting
 * their callbacks onto their queues. One mutex guards all state. notify() takes it itself, so
 * every caller releases it before notifying.
 */
#include "support/desktop/FakeDisplays.hpp"

namespace brivel::test {

std::shared_ptr<FakeDisplays> FakeDisplays::single() {
    return std::make_shared<FakeDisplays>(
        std::vector<DisplayDescription>{{1, "Main", Rect{0, 0, 1920, 1080}, true}});
}

std::vector<DisplayDescription> FakeDisplays::list() {
    // Runs before the lock is taken, so onList may call setDisplays() or other locking members
    // without deadlocking.
    if (onList) onList();
    std::lock_guard lock(mutex_);
    return displays_;
}

std::optional<Point> FakeDisplays::pointerLocation() {
    std::lock_guard lock(mutex_);
    return pointer_;
}

Displays::ObserverID FakeDisplays::observeChanges(QueuePtr queue, std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observers_.emplace(nextObserver_, std::pair{std::move(queue), std::move(observer)});
    return nextObserver_++;
}

void FakeDisplays::removeObserver(ObserverID id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

Displays::AddResult FakeDisplays::addVirtualDisplay(const VirtualDisplayRequest& request) {
    std::uint32_t id;
    {
        std::lock_guard lock(mutex_);
        added_.push_back(request);
        // Hidden displays take part in placement, so a new display goes beside them even though
        // list() does not show them.
        auto all = displays_;
        all.insert(all.end(), hidden_.begin(), hidden_.end());
        const Point origin = placeBesideOthers(all);
        const Rect bounds{origin.x, origin.y, double(request.width), double(request.height)};
        // Only a set screen limit can reject a request. The request is still kept in added_,
        // though no id is used.
        if (screen && (bounds.maxX() > screen->maxX() || bounds.maxY() > screen->maxY()))
            return {0, "The screen has no room for a display of that size beside the others"};
        id = nextID_++;
        addedIDs_.push_back(id);
        DisplayDescription display{id, request.name, bounds, false, request.scale};
        (hideAddedDisplays ? hidden_ : displays_).push_back(display);
    }
    // Outside the block because notify() locks mutex_ again, which a std::mutex does not allow
    // twice on one thread.
    notify();
    return {id, {}};
}

bool FakeDisplays::removeVirtualDisplay(std::uint32_t id) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        // Every id is recorded, even one that matches no display.
        removed_.push_back(id);
        // The assignment inside && sets removed only on a match; both the listed and the hidden
        // lists are searched.
        auto matches = [&](const DisplayDescription& d) { return d.id == id && (removed = true); };
        std::erase_if(displays_, matches);
        std::erase_if(hidden_, matches);
    }
    if (removed) notify();
    return removed;
}

void FakeDisplays::removeVirtualDisplays() {
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard lock(mutex_);
        // The swap empties addedIDs_ under the lock; each removal then locks on its own, and an id
        // already removed returns false.
        ids.swap(addedIDs_);
    }
    for (const auto id : ids) removeVirtualDisplay(id);
}

std::vector<VirtualDisplayRequest> FakeDisplays::addedRequests() const {
    std::lock_guard lock(mutex_);
    return added_;
}

std::vector<std::uint32_t> FakeDisplays::removedDisplays() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

void FakeDisplays::setDisplays(std::vector<DisplayDescription> displays) {
    {
        std::lock_guard lock(mutex_);
        displays_ = std::move(displays);
    }
    notify();
}

void FakeDisplays::setPointer(std::optional<Point> location) {
    std::lock_guard lock(mutex_);
    pointer_ = location;
}

void FakeDisplays::notify() {
    std::lock_guard lock(mutex_);
    // Each callback is posted with async onto its observer's own queue rather than called here.
    for (auto& [id, observer] : observers_) observer.first->async(observer.second);
}

}  // namespace brivel::test
