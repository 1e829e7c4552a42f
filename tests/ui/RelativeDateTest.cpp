#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/panes/RelativeDate.hpp"

namespace brivel::ui {
namespace {

constexpr double now = 1'700'000'000;  // 14 November 2023
constexpr double minute = 60, hour = 3600, day = 86400;

struct Case {
    double offset;  // seconds from now
    const char* locale;
    const char* phrase;
};

// The unit is the largest one the distance reaches, counted in whole units towards zero, with
// the language's names where it has them.
TEST(RelativeDateTest, PicksTheLargestReachedUnitAndNamesItInTheLocale) {
    const Case cases[] = {
        {0, "en_US", "now"},
        {-0.4, "en_US", "now"},  // not "0 seconds ago"
        {-1, "en_US", "1 second ago"},
        {-59.9, "en_US", "59 seconds ago"},
        {-minute, "en_US", "1 minute ago"},
        {-(2 * minute - 1), "en_US", "1 minute ago"},
        {-(59 * minute + 59), "en_US", "59 minutes ago"},
        {-3 * hour, "en_US", "3 hours ago"},
        {-(2 * hour + 30 * minute), "en_US", "2 hours ago"},
        {-(23 * hour + 59 * minute), "en_US", "23 hours ago"},
        {-25 * hour, "en_US", "yesterday"},
        {-(2 * day + hour), "en_US", "2 days ago"},
        {-6 * day, "en_US", "6 days ago"},
        {-8 * day, "en_US", "last week"},
        {-15 * day, "en_US", "2 weeks ago"},
        {-30 * day, "en_US", "4 weeks ago"},  // a month is longer than 30 days
        {-45 * day, "en_US", "last month"},
        {-200 * day, "en_US", "6 months ago"},
        {-364 * day, "en_US", "11 months ago"},
        {-400 * day, "en_US", "last year"},
        {-3 * 366 * day, "en_US", "3 years ago"},
        // Future dates (a device clock ahead of ours).
        {30, "en_US", "in 30 seconds"},
        {5 * hour, "en_US", "in 5 hours"},
        {25 * hour, "en_US", "tomorrow"},
        {2 * day + hour, "en_US", "in 2 days"},
        {2 * 366 * day, "en_US", "in 2 years"},
        // The user's language.
        {-(2 * day + hour), "de_DE", "vorgestern"},
        {-3 * hour, "fr_FR", "il y a 3 heures"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeDatePhrase(now + c.offset, now, c.locale), c.phrase) << c.offset << " s in " << c.locale;
}

// A device the server never saw reports zero: the start of 1970, counted like any other date.
TEST(RelativeDateTest, ZeroAndUnusableDates) {
    EXPECT_EQ(relativeDatePhrase(0, now, "en_US"), "53 years ago");
    EXPECT_EQ(relativeDatePhrase(0, 0, "en_US"), "now");
    // Far beyond any calendar: still counted in years, never an overflow.
    EXPECT_EQ(relativeDatePhrase(-1e300, now, "en_US").find("years ago") != std::string::npos, true);
    EXPECT_EQ(relativeDatePhrase(std::numeric_limits<double>::infinity(), now, "en_US"), "");
    EXPECT_EQ(relativeDatePhrase(std::nan(""), now, "en_US"), "");
}

}  // namespace
}  // namespace brivel::ui
