#pragma once

#include <mutex>
#include <utility>

namespace brivel {

// A value guarded by its own lock: the only way in is through the lock.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& body) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(body)(value_);
    }
    template <class F>
    decltype(auto) with(F&& body) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(body)(value_);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value and returns the old one.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace brivel
