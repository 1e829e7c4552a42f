#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/atspi/AtspiAccessibility.hpp"
#include "platform/Services.hpp"
#include "support/desktop/TextFieldApp.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using Role = FocusedElement::Role;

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

    test::TextFieldApp app;
    ASSERT_TRUE(app.waitReady());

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
