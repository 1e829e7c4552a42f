#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account/AccountStore.hpp"
#include "host/HostController.hpp"
#include "support/account/FakeAccountServer.hpp"
#include "support/host/FakeHostPlatform.hpp"
#include "support/keychain/FakeKeychain.hpp"
#include "support/ui/FakeAppearance.hpp"
#include "support/ui/FakeTrayColors.hpp"
#include "ui/UiContext.hpp"

namespace brivel::test {

// What a view of the program reads, made for a test on the GUI thread: the real account store
// against the loopback account server, a host controller over fake platform parts (not started:
// the test writes its published values), and the user interface's context pointing at both. The
// tray's and the window's actions are recorded.
class UiTestHost {
public:
    // `main` is the queue the store and the controller run on: Qt's GUI thread by default.
    explicit UiTestHost(QueuePtr main = nullptr);
    ~UiTestHost();

    // Signs the store in as `email` through the server's e-mail code (turns the event loop).
    void signIn(const std::string& email = "ada@example.com", const std::string& name = "Ada Lovelace");

    QueuePtr main;
    testing::FakeAccountServer server;
    std::shared_ptr<testing::FakeKeychain> keychain = std::make_shared<testing::FakeKeychain>();
    AccountStorePtr account;
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    HostControllerPtr host;
    std::shared_ptr<FakeAppearance> appearance = std::make_shared<FakeAppearance>(false);
    std::shared_ptr<FakeTrayColors> trayColors = std::make_shared<FakeTrayColors>();
    std::shared_ptr<ui::UiContext> context;

    int windowOpens = 0;
    int quits = 0;
    std::vector<std::string> openedUrls;
};

}  // namespace brivel::test
