/*
 * Checks that Published notifies subscribers only on change or on explicit republish, that a
 * handler may drop another subscription mid-notify, and that Locked guards access and swaps
 * values.
 */
#include <gtest/gtest.h>

#include "base/Locked.hpp"
#include "base/Published.hpp"

using namespace brivel;

TEST(Published, NotifiesOnlyOnChangeAndStopsAfterUnsubscribe) {
    Published<int> value(1);
    std::vector<int> seen;
    auto subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
    // set returns whether the value changed; an equal value notifies nobody.
    EXPECT_FALSE(value.set(1));
    EXPECT_TRUE(value.set(2));
    // Notifies with the unchanged current value, which gives the second 2 in seen.
    value.republish();
    subscription.reset();
    value.set(3);
    EXPECT_EQ(seen, (std::vector<int>{2, 2}));
    EXPECT_EQ(*value, 3);
}

TEST(Published, HandlerMayUnsubscribeAnotherDuringNotify) {
    Published<int> value(0);
    Subscription second;
    int secondCalls = 0;
    auto first = value.subscribe([&](const int&) { second.reset(); });
    second = value.subscribe([&](const int&) { ++secondCalls; });
    value.set(1);  // the second handler was already collected for this round
    value.set(2);
    EXPECT_EQ(secondCalls, 1);
}

TEST(Locked, GuardsAndExchanges) {
    Locked<std::vector<int>> list;
    list.with([](auto& v) { v.push_back(1); });
    EXPECT_EQ(list.get().size(), 1u);
    // Swaps in the new value and returns the old one.
    auto old = list.exchange({});
    EXPECT_EQ(old.size(), 1u);
    EXPECT_TRUE(list.get().empty());
}
