#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/PixelBuffer.hpp"

namespace brivel {

// At most `capacity` pixel buffers of one size in use at a time. A buffer returns to the pool
// when its last reference goes, from any thread; the pool may be gone by then.
class PixelBufferPool {
public:
    explicit PixelBufferPool(int capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }

    // A buffer of the given size, or none while every buffer is in use. Changing the size drops
    // the idle buffers of the old size; those still in use are freed when released.
    PixelBufferPtr acquire(int width, int height) {
        std::unique_ptr<PixelBuffer> buffer;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->width != width || state_->height != height) {
                state_->idle.clear();
                state_->width = width;
                state_->height = height;
            }
            if (state_->inUse >= state_->capacity) return nullptr;
            if (!state_->idle.empty()) {
                buffer = std::move(state_->idle.back());
                state_->idle.pop_back();
            }
            ++state_->inUse;
        }
        if (!buffer) buffer = std::make_unique<PixelBuffer>(width, height);
        return PixelBufferPtr(buffer.release(), [weak = std::weak_ptr(state_)](PixelBuffer* released) {
            std::unique_ptr<PixelBuffer> owned(released);
            if (auto state = weak.lock()) state->giveBack(std::move(owned));
        });
    }

    int inUse() const {
        std::lock_guard lock(state_->mutex);
        return state_->inUse;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::unique_ptr<PixelBuffer>> idle;
        int capacity = 0, inUse = 0, width = 0, height = 0;

        void giveBack(std::unique_ptr<PixelBuffer> buffer) {
            std::lock_guard lock(mutex);
            --inUse;
            if (buffer->width() == width && buffer->height() == height) idle.push_back(std::move(buffer));
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace brivel
