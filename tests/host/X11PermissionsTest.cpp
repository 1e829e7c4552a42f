/*
 * Checks X11Permissions against three displays: one with the XTEST extension, one without it, and
 * ":4321", which the tests expect to be unreachable. Screen capture needs only a working
 * connection, while input also needs XTEST. openSettings writes one log line per pane and never
 * fails.
 */
#include "platform/linux/x11perm/X11Permissions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/Log.hpp"

namespace brivel {
namespace {

// The display that scripts/lib/services.sh exported, or a failure (CI) / skip (elsewhere).
std::optional<std::string> testDisplay(const char* variable) {
    // An empty value counts as unset, the same as a missing variable.
    if (const char* value = std::getenv(variable); value && *value) return std::string(value);
    return std::nullopt;
}

// A macro rather than a function, because FAIL() and GTEST_SKIP() must return from the test body
// they appear in. Only CI set exactly to "true" turns a missing display into a failure; anything
// else skips.
#define REQUIRE_DISPLAY(variable, into)                                                    \
    auto into = testDisplay(variable);                                                     \
    if (!into) {                                                                           \
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")           \
            FAIL() << variable << " is not set: the test services did not start";          \
        GTEST_SKIP() << variable << " is not set (start the test services)";               \
    }

TEST(X11Permissions, ADisplayWithXtestAllowsBoth) {
    REQUIRE_DISPLAY("DISPLAY", display);
    X11Permissions permissions(*display);
    EXPECT_TRUE(permissions.screenCaptureAllowed());
    EXPECT_TRUE(permissions.inputAllowed());
    EXPECT_TRUE(permissions.requestScreenAccess());
    EXPECT_TRUE(permissions.requestInputAccess());
    // The connection is kept: asking again every two seconds stays cheap and stays true.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(permissions.screenCaptureAllowed());
}

// This display allows capture but lacks XTEST, so both the input check and the input request
// answer false.
TEST(X11Permissions, ADisplayWithoutXtestAllowsNoInput) {
    REQUIRE_DISPLAY("BRIVEL_TEST_DISPLAY_NO_XTEST", display);
    X11Permissions permissions(*display);
    EXPECT_TRUE(permissions.screenCaptureAllowed());
    EXPECT_FALSE(permissions.inputAllowed());
    EXPECT_FALSE(permissions.requestInputAccess());
}

TEST(X11Permissions, NoDisplayAllowsNothing) {
    X11Permissions permissions(std::string(":4321"));
    EXPECT_FALSE(permissions.screenCaptureAllowed());
    EXPECT_FALSE(permissions.inputAllowed());
    EXPECT_FALSE(permissions.requestScreenAccess());
    EXPECT_FALSE(permissions.requestInputAccess());
}

// The sink is swapped in before the calls and cleared before the check, so `lines` holds only what
// openSettings logged. Two panes give two lines, even with no display to reach.
TEST(X11Permissions, OpeningSettingsOnlyLogs) {
    std::vector<std::string> lines;
    log::setSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
    X11Permissions permissions(std::string(":4321"));
    permissions.openSettings(Permissions::Pane::screenCapture);
    permissions.openSettings(Permissions::Pane::accessibility);
    log::setSink({});
    EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace brivel
