#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/atspi/AtspiAccessibility.hpp"
#include "platform/Services.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using Role = FocusedElement::Role;

const std::filesystem::path kApp =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / "desktop" / "text_field_app.py";

// The GTK test window, driven through its standard input.
class TextFieldApp {
public:
    TextFieldApp() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            execl("/usr/bin/python3", "python3", kApp.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }
    ~TextFieldApp() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Sends a command and waits for the app's answer line.
    bool command(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) != ssize_t(text.size())) return false;
        return readLine() == "ok";
    }

    std::string readLine(std::chrono::seconds timeout = 30s) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char c;
            if (read(out_, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// The registry learns of focus changes asynchronously: ask until the answer matches.
std::optional<FocusedElement> focusWhen(Accessibility& accessibility,
                                        const std::function<bool(const std::optional<FocusedElement>&)>& matches) {
    std::optional<FocusedElement> element;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        element = accessibility.focusedElement();
        if (matches(element)) return element;
        std::this_thread::sleep_for(50ms);
    }
    return element;
}

TEST(AtspiAccessibilityTest, FollowsTheFocusBetweenATextEntryAndAButton) {
    BRIVEL_REQUIRE_X();
    BRIVEL_REQUIRE_SERVICE("BRIVEL_TEST_ATSPI", "The test accessibility bus");
    auto accessibility = sharedAtspiAccessibility();
    ASSERT_TRUE(accessibility->isTrusted());

    TextFieldApp app;
    ASSERT_EQ(app.readLine(), "ready");

    // GTK 3 gives its entries the text role, other toolkits the entry role.
    auto isEntry = [](const std::optional<FocusedElement>& e) {
        return e && (e->role == Role::entry || e->role == Role::text);
    };
    auto entry = focusWhen(*accessibility, isEntry);
    ASSERT_TRUE(isEntry(entry)) << (entry ? "focused role " + std::to_string(int(entry->role)) : "nothing focused");
    EXPECT_FALSE(entry->disabled);
    EXPECT_TRUE(entry->editableState);
    EXPECT_TRUE(entry->hasTextInterface);
    ASSERT_TRUE(entry->extents);
    // The window sits at (200, 300) on the root; the entry is inside it, in root pixels.
    EXPECT_GE(entry->extents->x, 200);
    EXPECT_GE(entry->extents->y, 300);
    EXPECT_LT(entry->extents->y, 300 + 120);
    EXPECT_GT(entry->extents->width, 0);
    EXPECT_GT(entry->extents->height, 0);

    ASSERT_TRUE(app.command("button"));
    auto button = focusWhen(*accessibility, [](const auto& e) { return e && e->role == Role::other; });
    ASSERT_TRUE(button && button->role == Role::other);

    ASSERT_TRUE(app.command("move 600 500"));
    ASSERT_TRUE(app.command("entry"));
    auto moved = focusWhen(*accessibility, [&](const std::optional<FocusedElement>& e) {
        return isEntry(e) && e->extents && e->extents->x >= 600 && e->extents->y >= 500;
    });
    ASSERT_TRUE(isEntry(moved));
    EXPECT_GE(moved->extents->x, 600);
}

}  // namespace
}  // namespace brivel
