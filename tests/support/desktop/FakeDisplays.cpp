#include "support/desktop/FakeDisplays.hpp"

namespace brivel::test {

std::shared_ptr<FakeDisplays> FakeDisplays::single() {
    return std::make_shared<FakeDisplays>(
        std::vector<DisplayDescription>{{1, "Main", Rect{0, 0, 1920, 1080}, true}});
}

std::vector<DisplayDescription> FakeDisplays::list() {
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

Displays::AddResult FakeDisplays::addMonitor(const std::string& name, const Rect& bounds) {
    std::uint32_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        displays_.push_back({id, name, bounds, false});
    }
    notify();
    return {id, {}};
}

bool FakeDisplays::removeMonitor(std::uint32_t id) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(displays_, [&](const DisplayDescription& d) { return d.id == id && (removed = true); });
    }
    if (removed) notify();
    return removed;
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
    for (auto& [id, observer] : observers_) observer.first->async(observer.second);
}

}  // namespace brivel::test
