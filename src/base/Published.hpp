#pragma once

#include <cassert>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/Queue.hpp"

namespace brivel {

// Unsubscribes when the last copy is dropped.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<void> token) : token_(std::move(token)) {}
    void reset() { token_.reset(); }
    explicit operator bool() const { return token_ != nullptr; }

private:
    std::shared_ptr<void> token_;
};

// A value the views observe. Written on its owner queue only (the main queue); a write that
// does not change the value notifies nobody.
template <class T>
class Published {
public:
    using Handler = std::function<void(const T&)>;

    explicit Published(T initial = T{}, const Queue* owner = nullptr) : value_(std::move(initial)), owner_(owner) {}

    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Returns whether the value changed (and subscribers were told).
    bool set(T value) {
        assert(!owner_ || owner_->isCurrent());
        if (value == value_) return false;
        value_ = std::move(value);
        notify();
        return true;
    }
    // Tells the subscribers again without a change (a view that must re-read after a refused action).
    void republish() { notify(); }

    // The handler sees every later change, not the current value.
    [[nodiscard]] Subscription subscribe(Handler handler) {
        auto entry = std::make_shared<Handler>(std::move(handler));
        std::weak_ptr<State> state = state_;
        const auto id = state_->nextId++;
        state_->handlers.emplace(id, entry);
        return Subscription(std::shared_ptr<void>(entry.get(), [state, id, entry](void*) {
            if (auto alive = state.lock()) alive->handlers.erase(id);
        }));
    }

private:
    struct State {
        std::map<std::uint64_t, std::weak_ptr<Handler>> handlers;
        std::uint64_t nextId = 0;
    };
    void notify() {
        std::vector<std::shared_ptr<Handler>> live;
        for (auto& [id, weak] : state_->handlers)
            if (auto handler = weak.lock()) live.push_back(handler);
        for (auto& handler : live) (*handler)(value_);
    }

    T value_;
    const Queue* owner_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brivel
