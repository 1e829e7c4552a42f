#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brivel::testing {

#if defined(__SANITIZE_ADDRESS__)
// UndefinedBehaviorSanitizer (built with AddressSanitizer here) checks a polymorphic call's
// object by writing it into a pipe: with no descriptor left, every type it has not checked
// before reads as an invalid object and ends the process. Such a child cannot run there.
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// Takes every descriptor the process has left, until released: for a child process that must
// run out of them (lower its RLIMIT_NOFILE first, so that takes a moment).
class DescriptorHog {
public:
    DescriptorHog() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~DescriptorHog() { release(); }
    DescriptorHog(const DescriptorHog&) = delete;
    DescriptorHog& operator=(const DescriptorHog&) = delete;

    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
    }
    // Whether the process can open no descriptor now.
    static bool exhausted() {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == EMFILE;
        ::close(fd);
        return false;
    }

private:
    std::vector<int> held_;
};

}  // namespace brivel::testing
