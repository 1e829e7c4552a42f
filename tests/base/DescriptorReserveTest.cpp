/*
 * Checks that a DescriptorReserve holds spare descriptors it can hand to a step once the process
 * has none left, and takes them back with retake. The fixture lowers the soft RLIMIT_NOFILE so
 * DescriptorHog can fill the table quickly, and restores the limit afterwards.
 */
#include "base/DescriptorReserve.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/process/DescriptorHog.hpp"

namespace brivel {
namespace {

using testing::DescriptorHog;

// A low limit makes running out quick; the process's own is put back.
class DescriptorReserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
        // The soft limit becomes at most 256 and never exceeds the hard limit, which setrlimit
        // would refuse; the hard limit is kept so TearDown can raise it back.
        rlimit lowered{std::min<rlim_t>(original.rlim_max, 256), original.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &original); }

    // How many descriptors the process can open now (all closed again).
    static int openable() {
        std::vector<int> fds;
        // Opens until open fails, so the count is exactly the descriptors free at this moment.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
        for (int fd : fds) ::close(fd);
        return int(fds.size());
    }

    rlimit original{};
};

TEST_F(DescriptorReserveTest, GivesItsDescriptorsToAStepWhenTheProcessHasNoneLeft) {
    DescriptorReserve reserve(2);
    EXPECT_EQ(reserve.held(), 2);
    DescriptorHog hog;
    ASSERT_TRUE(DescriptorHog::exhausted());
    ASSERT_TRUE(reserve.release());
    EXPECT_EQ(openable(), 2) << "the step has the reserve";
    reserve.retake();
    EXPECT_EQ(reserve.held(), 2);
    EXPECT_EQ(openable(), 0);
}

TEST_F(DescriptorReserveTest, WithoutAWholeReserveNothingIsReleasedUntilDescriptorsComeBack) {
    DescriptorHog hog;
    // Built while the hog holds everything, the reserve gets none, and release refuses rather than
    // hand over a partial reserve.
    DescriptorReserve reserve(2);
    EXPECT_EQ(reserve.held(), 0);
    EXPECT_FALSE(reserve.release());
    hog.release();
    ASSERT_TRUE(reserve.release());
    EXPECT_EQ(reserve.held(), 0);
    reserve.retake();
    EXPECT_EQ(reserve.held(), 2);
}

}  // namespace
}  // namespace brivel
