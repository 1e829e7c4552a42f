#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <optional>
#include <string>

#include "account/CurlHttpTransport.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/window/MainWindowModel.hpp"

namespace brivel::ui {
namespace {

AccountSnapshot snapshotOf(std::optional<std::string> name, std::optional<std::string> email) {
    AccountSnapshot snapshot;
    snapshot.user.id = "user-1";
    snapshot.user.name = std::move(name);
    snapshot.user.email = std::move(email);
    snapshot.thisDevice = "this-mac";
    return snapshot;
}

// A store as it starts from what an earlier run left in the keychain.
AccountStorePtr storeFrom(const std::optional<std::string>& token, const std::optional<AccountSnapshot>& snapshot,
                          test::UiTestHost& host) {
    auto keychain = std::make_shared<testing::FakeKeychain>();
    if (token) keychain->putText(Keychain::tokenItem, *token);
    if (snapshot) keychain->putText(Keychain::snapshotItem, snapshot->toJson().dump());
    AccountConfig config;
    config.serverOrigin = host.server.origin();
    return AccountStore::create({host.main, keychain, nullptr, std::make_shared<CurlHttpTransport>()}, config);
}

// The sign-in layout stays until both the token and the account are there.
TEST(MainWindowModelTest, SignedInOnlyWithTokenAndSnapshot) {
    struct Case {
        bool token;
        bool snapshot;
        bool signedIn;
    };
    const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    test::UiTestHost host;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "token " << c.token << ", snapshot " << c.snapshot);
        auto store = storeFrom(c.token ? std::optional<std::string>("tok") : std::nullopt,
                               c.snapshot ? std::optional(snapshotOf("Ada", std::nullopt)) : std::nullopt, host);
        MainWindowModel model(store, host.host);
        EXPECT_EQ(model.signedIn(), c.signedIn);
    }
}

// The Overview row pulses while a viewer is connected; the Settings row shows a steady live dot
// while either permission is missing; the other rows never have one.
TEST(MainWindowModelTest, RowDotsFollowSessionsAndPermissions) {
    struct Case {
        int sessions;
        bool screen;
        bool input;
        const char* overview;
        const char* settings;
    };
    const Case cases[] = {
        {0, true, true, "", ""},
        {1, true, true, "pulsing", ""},
        {2, true, true, "pulsing", ""},
        {0, true, false, "", "on"},
        {0, false, true, "", "on"},
        {2, false, false, "pulsing", "on"},
    };
    test::UiTestHost host;
    MainWindowModel model(host.account, host.host);
    QSignalSpy changed(&model, &MainWindowModel::changed);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sessions << " sessions, screen " << c.screen << ", input " << c.input);
        std::map<std::string, SessionSnapshot> sessions;
        for (int i = 0; i < c.sessions; ++i) sessions["pair-" + std::to_string(i)].viewerName = "iPad " + std::to_string(i);
        changed.clear();
        host.host->sessions.set(sessions);
        host.host->screenAccess.set(c.screen);
        host.host->inputAccess.set(c.input);
        EXPECT_EQ(model.overviewDot(), QString::fromUtf8(c.overview));
        EXPECT_EQ(model.settingsDot(), QString::fromUtf8(c.settings));
        EXPECT_EQ(model.rowDots(), (QStringList{c.overview, "", "", c.settings}));
    }
    // The last session ending takes the dot away, and the view hears of it.
    host.host->sessions.set({});
    changed.clear();
    host.host->screenAccess.set(true);
    host.host->inputAccess.set(true);
    EXPECT_EQ(model.overviewDot(), "");
    EXPECT_EQ(model.settingsDot(), "");
    EXPECT_EQ(changed.count(), 2);
}

// The footer names the account's user, or shows the placeholder letter without an account.
TEST(MainWindowModelTest, FooterShowsTheUser) {
    struct Case {
        std::optional<AccountSnapshot> snapshot;
        const char* initials;
        const char* displayName;
    };
    const Case cases[] = {
        {std::nullopt, "M", ""},
        {snapshotOf("Ada Lovelace", "ada@example.com"), "AL", "Ada Lovelace"},
        {snapshotOf(std::nullopt, "grace.hopper@example.com"), "GH", "grace.hopper@example.com"},
        {snapshotOf(std::nullopt, std::nullopt), "M", "Your account"},
        {snapshotOf("élodie", std::nullopt), "É", "élodie"},
    };
    test::UiTestHost host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.displayName);
        auto store = storeFrom("tok", c.snapshot, host);
        MainWindowModel model(store, host.host);
        EXPECT_EQ(model.initials(), QString::fromUtf8(c.initials));
        EXPECT_EQ(model.displayName(), QString::fromUtf8(c.displayName));
        EXPECT_EQ(model.status(), "Signed in");
    }
}

// An account server that stops answering turns the footer's second line to "Offline" (and back
// once it answers) without leaving the signed-in layout.
TEST(MainWindowModelTest, FooterSaysOfflineWhileTheServerFails) {
    test::UiTestHost host;
    host.signIn();
    MainWindowModel model(host.account, host.host);
    QSignalSpy changed(&model, &MainWindowModel::changed);
    host.server.script("GET /api/account", 503, R"({"error":"maintenance"})");
    bool done = false;
    host.account->refresh([&](bool) { done = true; });
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    EXPECT_EQ(model.status(), "Offline");
    EXPECT_TRUE(model.signedIn());
    EXPECT_GE(changed.count(), 1);

    done = false;
    host.account->refresh([&](bool) { done = true; });
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    EXPECT_EQ(model.status(), "Signed in");
}

// A sign-out tears the signed-in layout down while the store is still telling its listeners:
// a model deleted by an earlier listener of the same change must not be reached.
TEST(MainWindowModelTest, ChangeAfterTheModelIsGoneIsIgnored) {
    test::UiTestHost host;
    host.signIn();
    std::unique_ptr<MainWindowModel> model;
    const auto teardown = host.account->subscribeToken([&](const std::optional<std::string>&) { model.reset(); });
    model = std::make_unique<MainWindowModel>(host.account, host.host);
    MainWindowModel survivor(host.account, host.host);
    QSignalSpy changed(&survivor, &MainWindowModel::changed);
    host.account->clearLocal();
    EXPECT_FALSE(model);
    EXPECT_GE(changed.count(), 1);
    EXPECT_FALSE(survivor.signedIn());
}

}  // namespace
}  // namespace brivel::ui
