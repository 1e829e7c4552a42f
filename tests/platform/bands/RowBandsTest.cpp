#include "platform/linux/x11/RowBands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brivel {
namespace {

TEST(RowBandsTest, EveryRowOnceInBandsThatStartOnEvenRows) {
    for (const int bands : {1, 3, 4})
        for (const int rows : {0, 1, 2, 7, 10, 1080}) {
            RowBands split(bands);
            std::mutex mutex;
            std::vector<int> seen(size_t(rows), 0);
            split.run(rows, [&](int first, int count) {
                std::lock_guard lock(mutex);
                EXPECT_EQ(first % 2, 0);
                for (int row = first; row < first + count; ++row) ++seen.at(size_t(row));
            });
            EXPECT_EQ(seen, std::vector<int>(size_t(rows), 1)) << bands << " bands, " << rows << " rows";
        }
}

// Runs follow one another on the same threads, each seeing only its own job.
TEST(RowBandsTest, ManyRunsInARowEachCoverTheirRows) {
    RowBands split(4);
    std::vector<std::atomic<int>> seen(1080);
    for (int run = 1; run <= 200; ++run) {
        split.run(1080, [&](int first, int count) {
            for (int row = first; row < first + count; ++row) seen[size_t(row)].fetch_add(1);
        });
        for (int row = 0; row < 1080; row += 97) ASSERT_EQ(seen[size_t(row)].load(), run) << "row " << row;
    }
}

// The other bands use the caller's job: when the caller's own band throws, the run still waits
// for them before the exception goes on, and the bands work again afterwards.
TEST(RowBandsTest, AThrowingBandWaitsForTheOthersBeforeItsExceptionGoesOn) {
    RowBands split(4);
    std::atomic<bool> thrown = false;
    std::atomic<int> othersDone = 0;
    EXPECT_THROW(split.run(1080,
                           [&](int first, int) {
                               if (first == 0) {
                                   thrown = true;
                                   throw std::runtime_error("band failed");
                               }
                               while (!thrown) std::this_thread::yield();
                               volatile std::uint64_t spin = 0;
                               for (int i = 0; i < 2'000'000; ++i) spin = spin + 1;
                               ++othersDone;
                           }),
                 std::runtime_error);
    EXPECT_EQ(othersDone.load(), 3);

    std::atomic<int> rows = 0;
    split.run(1080, [&](int, int count) { rows += count; });
    EXPECT_EQ(rows.load(), 1080);
}

}  // namespace
}  // namespace brivel
