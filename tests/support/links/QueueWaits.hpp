#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/ManualQueue.hpp"
#include "base/Queue.hpp"

namespace brivel::testing {

// Runs `task` on the queue and waits for it to finish.
void runOn(const QueuePtr& queue, const std::function<void()>& task);

// Waits until everything the queue was given so far has run; false when the deadline passed
// first (the queue may still run the marker later: it holds nothing of the caller's).
bool drain(Queue& queue, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a ManualQueue's work as real I/O hands it in, until the condition holds or the deadline
// passes. Virtual time does not move.
bool pumpUntil(ManualQueue& queue, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Samples `progress` until it has not moved for `quiet` or has reached `goal`, within the
// deadline; its last value. For work that stops on its own (a reader that paused), where only
// the absence of further progress shows that it stopped.
std::size_t waitUntilSettled(const std::function<std::size_t()>& progress, std::size_t goal,
                             std::chrono::milliseconds quiet = std::chrono::seconds(1),
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace brivel::testing
