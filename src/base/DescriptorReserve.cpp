#include "base/DescriptorReserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace brivel {

DescriptorReserve::DescriptorReserve(int count) : count_(std::clamp(count, 1, kMaxCount)) { retake(); }

DescriptorReserve::~DescriptorReserve() {
    while (held_ > 0) ::close(fds_[--held_]);
}

bool DescriptorReserve::release() {
    retake();
    // Part of it could not be taken back: the process is at its limit, and the step would have
    // less than it needs. What is held stays held.
    if (held_ < count_) return false;
    while (held_ > 0) ::close(fds_[--held_]);
    return true;
}

void DescriptorReserve::retake() {
    while (held_ < count_) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        fds_[held_++] = fd;
    }
}

}  // namespace brivel
