#include "host/crash/StackCapture.hpp"

#include <execinfo.h>
#include <ucontext.h>

namespace brivel {

namespace {

std::uint64_t interruptedInstruction(const void* context) {
    if (!context) return 0;
    const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return std::uint64_t(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return std::uint64_t(user->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return std::uint64_t(user->uc_mcontext.pc);
#else
    (void)user;
    return 0;
#endif
}

}  // namespace

void prepareStackCapture() {
    void* frames[4];
    backtrace(frames, 4);
}

size_t interruptedStack(const void* ucontext, void** scratch, size_t scratchSize, std::uint64_t* frames,
                        size_t maxFrames) {
    // glibc unwinds through the signal frame (its restorer carries unwind information), so the
    // interrupted instruction appears in the unwind right after the handler's own frames.
    const int unwound = backtrace(scratch, int(scratchSize));
    const std::uint64_t pc = interruptedInstruction(ucontext);
    int start = -1;
    for (int i = 0; i < unwound && pc; ++i)
        if (std::uint64_t(reinterpret_cast<std::uintptr_t>(scratch[i])) == pc) {
            start = i;
            break;
        }
    size_t count = 0;
    if (start < 0) {
        // The unwind lost the signal frame: keep the interrupted instruction and all there is.
        if (pc && count < maxFrames) frames[count++] = pc;
        start = 0;
    }
    for (int i = start; i < unwound && count < maxFrames; ++i)
        frames[count++] = std::uint64_t(reinterpret_cast<std::uintptr_t>(scratch[i]));
    return count;
}

}  // namespace brivel
