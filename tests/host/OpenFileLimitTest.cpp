#include "host/OpenFileLimit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace brivel {
namespace {

// The limit is the process's: whatever the test changes is put back.
class OpenFileLimitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0); }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &original); }
    rlimit original{};
};

TEST_F(OpenFileLimitTest, RaisesTheSoftLimitToTheHardOne) {
    if (original.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to lower";
    rlimit lowered{64, original.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raiseOpenFileLimit(), std::nullopt);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(now.rlim_max, original.rlim_max);
    // Already there: nothing to do.
    EXPECT_EQ(raiseOpenFileLimit(), std::nullopt);
}

}  // namespace
}  // namespace brivel
