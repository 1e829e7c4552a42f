/*
 * Gives tests one guard for the X and PulseAudio servers they talk to: a macro checks that the
 * server's environment variable is set and non-empty, and if it is not, the test fails under CI
 * and is skipped elsewhere.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace brivel::test {

// True only when CI is set to exactly "true"; any other value, or none, counts as a run outside
// CI.
inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Tests of real services need what scripts/lib/services.sh starts. Without it they fail in CI
// and are skipped elsewhere.
#define BRIVEL_REQUIRE_SERVICE(variable, what)                                                     \
    do {                                                                                           \
        const char* value_ = std::getenv(variable);                                                \
        if (!value_ || !*value_) {                                                                 \
            if (::brivel::test::inCI()) FAIL() << what << " is not running (" variable " unset)";   \
            GTEST_SKIP() << what << " is not running (" variable " unset)";                         \
        }                                                                                          \
    } while (0)

#define BRIVEL_REQUIRE_X() BRIVEL_REQUIRE_SERVICE("DISPLAY", "The test X server")
#define BRIVEL_REQUIRE_PULSE() BRIVEL_REQUIRE_SERVICE("PULSE_SERVER", "The test PulseAudio server")

}  // namespace brivel::test
