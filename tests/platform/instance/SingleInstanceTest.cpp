/*
 * Tests SingleInstance in a fresh temporary folder per test. claim takes a lock at a path that a
 * second claim cannot take. listen serves a Unix socket at that path plus ".socket", and askToShow
 * asks the holder to run its show callback. The fixture claims the lock on the test thread but
 * listens and releases on the GUI thread through onGuiThread, counting show callbacks in an
 * atomic. A raw client checks how the listener answers requests other than a show.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "platform/linux/instance/SingleInstance.hpp"
#include "support/qt/QtTest.hpp"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using test::onGuiThread;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "brivel-instance.XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so pattern then names the created folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        place_ = (folder_ / "brivel-host").string();
    }
    void TearDown() override {
        // The instance and its socket belong to the GUI thread.
        onGuiThread([this] { first_.reset(); });
        fs::remove_all(folder_);
    }

    // Claims the lock and listens, as the first start does once its application exists.
    void startFirst() {
        auto claim = SingleInstance::claim(place_);
        ASSERT_TRUE(claim.instance) << claim.problem;
        first_ = std::move(claim.instance);
        // listen yields an optional failure message; an empty one means it is listening.
        const auto failure = onGuiThread([this] { return first_->listen([this] { ++shows_; }); });
        ASSERT_FALSE(failure) << *failure;
    }

    // A raw client: what it reads back before the other end closes.
    std::string exchange(const std::string& request) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = place_ + ".socket";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        timeval limit{20, 0};
        // With a 20 s receive timeout, a listener that never closes makes recv fail with -1, and
        // the check below reports it instead of hanging.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string answer;
        char buffer[64];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, std::size_t(n));
        EXPECT_EQ(n, 0) << "the other end closes the connection";
        close(fd);
        return answer;
    }

    fs::path folder_;
    std::string place_;
    std::unique_ptr<SingleInstance> first_;
    // Atomic because the show callback runs on the GUI thread while the test thread reads the
    // count.
    std::atomic<int> shows_{0};
};

TEST_F(SingleInstanceTest, LockIsExclusiveAndGoesWithItsHolder) {
    auto first = SingleInstance::claim(place_);
    ASSERT_TRUE(first.instance) << first.problem;
    const auto second = SingleInstance::claim(place_);
    EXPECT_FALSE(second.instance);
    // A held lock is reported as another instance running, with an empty problem: it is not an
    // error.
    EXPECT_TRUE(second.otherRunning);
    EXPECT_TRUE(second.problem.empty());

    // Resetting the holder frees the lock, so the third claim succeeds.
    first.instance.reset();
    const auto third = SingleInstance::claim(place_);
    EXPECT_TRUE(third.instance) << "a program that ended leaves the lock free";
}

TEST_F(SingleInstanceTest, SecondStartIsAnsweredOnceTheWindowWasShown) {
    startFirst();
    EXPECT_TRUE(SingleInstance::askToShow(place_, 20));
    EXPECT_EQ(shows_, 1);
    EXPECT_TRUE(SingleInstance::askToShow(place_, 20));
    EXPECT_EQ(shows_, 2) << "every later start is answered";
}

// The first start holds the lock a moment before its application exists to listen.
TEST_F(SingleInstanceTest, SecondStartWaitsForAFirstStillStartingUp) {
    auto claim = SingleInstance::claim(place_);
    ASSERT_TRUE(claim.instance);
    first_ = std::move(claim.instance);
    // askToShow starts before listen on another thread, so it has to wait for the socket to
    // appear.
    auto asked = std::async(std::launch::async, [this] { return SingleInstance::askToShow(place_, 20); });
    const auto failure = onGuiThread([this] { return first_->listen([this] { ++shows_; }); });
    ASSERT_FALSE(failure) << *failure;
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(shows_, 1);
}

TEST_F(SingleInstanceTest, HolderThatNeverListensIsNotWaitedForBeyondTheLimit) {
    auto claim = SingleInstance::claim(place_);
    ASSERT_TRUE(claim.instance);
    first_ = std::move(claim.instance);
    // The holder never listens, so askToShow gives up after the 0.3 limit and returns false.
    EXPECT_FALSE(SingleInstance::askToShow(place_, 0.3));
}

// A program that died left its socket file behind; the next one listens there all the same.
TEST_F(SingleInstanceTest, SocketLeftByADeadProgramIsReplaced) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = place_ + ".socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file, and closing without unlink leaves it with no listener behind
    // it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
    ASSERT_TRUE(fs::exists(path));

    startFirst();
    EXPECT_TRUE(SingleInstance::askToShow(place_, 20));
    EXPECT_EQ(shows_, 1);
}

TEST_F(SingleInstanceTest, OtherRequestsAreClosedWithoutShowingAnything) {
    startFirst();
    EXPECT_EQ(exchange("hello\n"), "");
    // 200 bytes with no newline get no answer and are closed.
    EXPECT_EQ(exchange(std::string(200, 's')), "") << "a line too long is cut off";
    // Only "show\n" is answered ("shown\n") and runs the callback, hence one show.
    EXPECT_EQ(exchange("show\n"), "shown\n");
    EXPECT_EQ(shows_, 1);
}

}  // namespace
}  // namespace brivel
