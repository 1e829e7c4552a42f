#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

#include "PanesTesting.hpp"
#include "base/Json.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/panes/AccountModel.hpp"

namespace brivel::ui {
namespace {

constexpr const char* email = "ada@example.com";

TEST(AccountPaneModelTest, HeaderDetailFromTheUser) {
    const auto snapshotOf = [](std::optional<std::string> mail, std::optional<bool> apple) {
        AccountSnapshot snapshot;
        snapshot.user.id = "u1";
        snapshot.user.email = std::move(mail);
        snapshot.user.apple = apple;
        return std::optional<AccountSnapshot>(snapshot);
    };
    struct Case {
        std::optional<AccountSnapshot> snapshot;
        const char* detail;
    } cases[] = {
        {snapshotOf("ada@example.com", true), "ada@example.com"},
        {snapshotOf(std::nullopt, true), "Signed in with Apple"},
        {snapshotOf(std::nullopt, false), ""},
        {snapshotOf(std::nullopt, std::nullopt), ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AccountModel::detailFor(c.snapshot).toStdString(), c.detail);
}

TEST(AccountPaneModelTest, TrimsSpacesAndTabsOnly) {
    struct Case {
        QString typed;
        QString sent;
    } cases[] = {
        {"Ada", "Ada"},
        {"  Ada Lovelace \t", "Ada Lovelace"},
        {"   ", ""},
        {"\t\t", ""},
        {"Ada\n", "Ada\n"},
        {" \n Ada ", "\n Ada"},
        {QStringLiteral("\u00A0Ada"), QStringLiteral("\u00A0Ada")},  // a no-break space is not a space here
    };
    for (const auto& c : cases) EXPECT_EQ(AccountModel::trimmedName(c.typed), c.sent) << c.typed.toStdString();
}

// The field starts from the account's name each time the pane is made, and labels follow the
// model's state.
TEST(AccountPaneModelTest, StartsFromTheAccountsName) {
    test::UiTestHost host;
    {
        AccountModel signedOut;
        EXPECT_EQ(signedOut.name(), "");
        EXPECT_EQ(signedOut.detail(), "");
    }
    host.signIn(email, "Ada Lovelace");
    AccountModel model;
    EXPECT_EQ(model.name(), "Ada Lovelace");
    EXPECT_EQ(model.detail(), email);
    EXPECT_EQ(model.saveLabel(), "Save");
    EXPECT_EQ(model.deleteLabel(), "Delete account");
    EXPECT_FALSE(model.confirmDelete());
    EXPECT_FALSE(model.hasError());
}

class AccountPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.signIn(email, "Ada Lovelace");
        view = test::panes::showPane("AccountPane");
        // The name field takes the keyboard focus by itself shortly after it appears.
        input = test::panes::itemNamed(*view, "fieldInput");
        ASSERT_TRUE(input);
        ASSERT_TRUE(test::processEventsUntil([&] { return input->hasActiveFocus(); }));
    }

    void typeName(const QString& text) {
        QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view.get(), Qt::Key_Backspace);
        test::panes::typeText(*view, text);
    }

    std::vector<std::string> namesSent() const {
        std::vector<std::string> names;
        for (const auto& request : host.server.requests("PATCH /api/account"))
            names.push_back(json::parse(request.body).at("name").get<std::string>());
        return names;
    }

    QString saveLabel() { return test::panes::itemNamed(*view, "saveButton")->property("text").toString(); }
    bool sheetShown() { return test::panes::visibleNamed(*view, "confirmDeleteButton"); }

    test::UiTestHost host;
    std::unique_ptr<QQuickView> view;
    QQuickItem* input = nullptr;
};

// Return saves the trimmed name; "Saved" then stays through further edits.
TEST_F(AccountPaneTest, RenameSendsTheTrimmedNameAndStaysSaved) {
    EXPECT_EQ(input->property("text").toString(), "Ada Lovelace");
    EXPECT_EQ(saveLabel(), "Save");
    typeName("  Grace Hopper  ");
    QTest::keyClick(view.get(), Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return saveLabel() == "Saved"; }));
    EXPECT_EQ(namesSent(), std::vector<std::string>{"Grace Hopper"});
    EXPECT_EQ(host.server.accountName(email), "Grace Hopper");

    test::panes::typeText(*view, "!");
    test::processEventsUntil([] { return false; }, 0.1);
    EXPECT_EQ(saveLabel(), "Saved");
    EXPECT_FALSE(test::panes::visibleNamed(*view, "accountBanner"));
}

// A name of spaces goes to the server as the empty name; a refusal shows the server's words
// and leaves "Save" as it was.
TEST_F(AccountPaneTest, BlankNameIsSentEmptyAndRefusalShowsInTheBanner) {
    host.server.script("PATCH /api/account", 400, R"({"error":"Names can’t be empty."})");
    typeName("   ");
    test::panes::clickOn(*view, "saveButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return test::panes::visibleNamed(*view, "accountBanner"); }));
    EXPECT_EQ(namesSent(), std::vector<std::string>{""});
    EXPECT_EQ(test::panes::itemNamed(*view, "accountBanner")->property("text").toString(),
              QStringLiteral("Names can’t be empty."));
    EXPECT_EQ(saveLabel(), "Save");

    // A later success keeps the message until the user closes it.
    test::panes::clickOn(*view, "saveButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return saveLabel() == "Saved"; }));
    EXPECT_TRUE(test::panes::visibleNamed(*view, "accountBanner"));
    test::panes::clickOn(*view, "bannerClose");
    EXPECT_TRUE(test::processEventsUntil([&] { return !test::panes::visibleNamed(*view, "accountBanner"); }));
}

TEST_F(AccountPaneTest, SignOutForgetsTheSignIn) {
    test::panes::clickOn(*view, "signOutButton");
    EXPECT_TRUE(test::processEventsUntil([&] { return !host.account->signedIn(); }));
    EXPECT_EQ(host.server.requests("POST /api/signout").size(), 1u);
    EXPECT_TRUE(host.server.hasAccount(email));
}

// Nothing is deleted until the sheet's button is pressed; Cancel closes the sheet.
TEST_F(AccountPaneTest, DeleteAfterConfirmation) {
    test::panes::clickOn(*view, "deleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return sheetShown(); }));
    // The sheet lies on the window's background colour, over the whole window.
    auto* sheetButton = test::panes::itemNamed(*view, "cancelDeleteButton");
    EXPECT_TRUE(test::processEventsUntil([&] {
        return test::panes::pixelIn(*view, sheetButton, {-40, sheetButton->height() / 2}) == QColor(0xF6, 0xF5, 0xF2);
    }, 5));
    test::panes::clickOn(*view, "cancelDeleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return !sheetShown(); }));
    EXPECT_TRUE(host.server.requests("DELETE /api/account").empty());

    test::panes::clickOn(*view, "deleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return sheetShown(); }));
    test::panes::clickOn(*view, "confirmDeleteButton");
    EXPECT_TRUE(test::processEventsUntil([&] { return !host.account->signedIn(); }));
    EXPECT_FALSE(host.server.hasAccount(email));
    EXPECT_EQ(host.server.requests("DELETE /api/account").size(), 1u);
}

// The delete sheet keeps the keyboard when the name field's delayed focus comes due after the sheet
// opened (the sheet was opened within the field's first 0.2 s): typed keys stay out of the field
// behind it and Escape dismisses the sheet without deleting anything.
TEST_F(AccountPaneTest, ASheetKeepsTheFocusFromTheFieldsDelayedFocus) {
    test::panes::clickOn(*view, "deleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return sheetShown(); }));
    ASSERT_TRUE(test::processEventsUntil([&] { return !input->hasActiveFocus(); }));

    QObject* delay = test::findInScene(*view, "focusTimer");
    ASSERT_TRUE(delay);
    QSignalSpy due(delay, SIGNAL(triggered()));
    delay->setProperty("running", true);
    ASSERT_TRUE(due.wait(5000));

    EXPECT_FALSE(input->hasActiveFocus());
    test::panes::typeText(*view, "x");
    EXPECT_EQ(input->property("text").toString().toStdString(), "Ada Lovelace");
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(test::processEventsUntil([&] { return !sheetShown(); }));
    EXPECT_TRUE(host.server.requests("DELETE /api/account").empty());

    // The sheet comes back after an Escape, and Escape closes it again.
    test::panes::clickOn(*view, "deleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return sheetShown(); }));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(test::processEventsUntil([&] { return !sheetShown(); }));
    EXPECT_TRUE(host.account->signedIn());
}

// A failed deletion closes the sheet and shows the message in the pane. A second press while
// the first runs sends a second request; the label reads "Deleting…" until the first ends.
TEST_F(AccountPaneTest, FailedDeleteClosesTheSheetWithTheErrorInThePane) {
    const std::string message = "Something went wrong. Try again.";
    host.server.script("DELETE /api/account", 500, R"({"error":")" + message + R"("})", true);
    host.server.delay("DELETE /api/account", 1.0);
    test::panes::clickOn(*view, "deleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return sheetShown(); }));
    auto* confirm = test::panes::itemNamed(*view, "confirmDeleteButton");
    EXPECT_EQ(confirm->property("text").toString(), "Delete account");

    test::panes::clickOn(*view, "confirmDeleteButton");
    EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Deleting…"));
    test::panes::clickOn(*view, "confirmDeleteButton");
    ASSERT_TRUE(test::processEventsUntil([&] { return host.server.requests("DELETE /api/account").size() == 2; }));

    ASSERT_TRUE(test::processEventsUntil([&] { return !sheetShown(); }));
    EXPECT_TRUE(test::panes::visibleNamed(*view, "accountBanner"));
    EXPECT_EQ(test::panes::itemNamed(*view, "accountBanner")->property("text").toString().toStdString(), message);
    EXPECT_TRUE(host.account->signedIn());
}

}  // namespace
}  // namespace brivel::ui
