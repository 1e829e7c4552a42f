#pragma once

#include <cstddef>
#include <cstdint>

namespace brivel {

// Loads the unwinder now: the first unwind loads a library and allocates, which a signal handler
// must never do. Call it before installing a handler that captures stacks.
void prepareStackCapture();

// For a signal handler: the return addresses of the thread the signal interrupted, innermost
// first, starting at the interrupted instruction (the handler's own frames are left out).
// `scratch` holds the raw unwind; no allocation, no locks (after prepareStackCapture).
size_t interruptedStack(const void* ucontext, void** scratch, size_t scratchSize, std::uint64_t* frames,
                        size_t maxFrames);

}  // namespace brivel
