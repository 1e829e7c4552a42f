/*
 * Checks, row by row, the display name and initials an AccountUser derives from an optional name
 * and an optional email. Each row is turned into a user and both results are compared with the
 * row's expected strings.
 */
#include <gtest/gtest.h>

#include "account/AccountUser.hpp"

using namespace brivel;

namespace {

// One table row: the two inputs, where nullopt means the field is absent rather than empty, and
// the two strings expected back.
struct UserCase {
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string displayName;
    std::string initials;
};

}  // namespace

TEST(AccountUser, DisplayNameAndInitials) {
    const std::vector<UserCase> cases = {
        {"Ada Lovelace", "ada@example.com", "Ada Lovelace", "AL"},
        {"ada", std::nullopt, "ada", "A"},
        {"   ", "ada@example.com", "   ", "M"},                    // spaces are a name, leaving no pieces
        {"", "ada.lovelace@example.com", "ada.lovelace@example.com", "AL"},
        {std::nullopt, "ada@example.com", "ada@example.com", "AE"},  // one-word local part: domain gives the second
        {std::nullopt, "..ada..@@x", "..ada..@@x", "AX"},
        {std::nullopt, std::nullopt, "Your account", "M"},
        {std::nullopt, "", "", "M"},
        {std::nullopt, "x7k2@privaterelay.appleid.com", "Your account", "XP"},
        {std::nullopt, "me@PrivateRelay.AppleID.com", "me@PrivateRelay.AppleID.com", "MP"},  // the test is case-sensitive
        {"\u00dfabine m\u00fcller", std::nullopt, "\u00dfabine m\u00fcller", "SSM"},          // ß has a two-letter capital
        {"\U0001F469\u200D\U0001F4BB dev", std::nullopt, "\U0001F469\u200D\U0001F4BB dev", "\U0001F469\u200D\U0001F4BBD"},
        {"e\u0301mile zola", std::nullopt, "e\u0301mile zola", "E\u0301Z"},  // a combining accent stays with its letter
        {"\u0133sbrand", std::nullopt, "\u0133sbrand", "\u0132"},
        {"one two three", std::nullopt, "one two three", "OT"},
    };
    for (const auto& c : cases) {
        // The id and the last field stay fixed, so only the name and the email vary between rows.
        AccountUser user{"u1", c.email, c.name, std::nullopt};
        // Labels any failure with the row's inputs, with placeholders for absent fields, so the
        // failing row can be told apart.
        SCOPED_TRACE(c.name.value_or("<no name>") + " / " + c.email.value_or("<no email>"));
        EXPECT_EQ(user.displayName(), c.displayName);
        EXPECT_EQ(user.initials(), c.initials);
    }
}
