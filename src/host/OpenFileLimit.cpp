/*
 * Lifts the soft descriptor limit to the hard one, returning nothing when they already match or
 * the raise works, else the failing call's name with errno's text.
 */
#include "host/OpenFileLimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace brivel {

std::optional<std::string> raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit: ") + std::strerror(errno);
    if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
    return std::nullopt;
}

}  // namespace brivel
