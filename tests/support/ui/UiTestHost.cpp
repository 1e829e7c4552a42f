/*
 * Builds the test host: an AccountStore over a curl transport to the fake account server, a
 * HostController over fake platform parts whose every queue is the main queue, and a UiContext
 * that stays installed for the views until destruction. signIn drives the store through the
 * server's e-mail code, turning Qt's event loop while it waits.
 */
#include "support/ui/UiTestHost.hpp"

#include <stdexcept>

#include "account/CurlHttpTransport.hpp"
#include "host/AccountStoreHostAccount.hpp"
#include "platform/linux/qt/QtMainQueue.hpp"
#include "support/host/FakeHostParts.hpp"
#include "support/ui/UiWaits.hpp"

namespace brivel::test {

UiTestHost::UiTestHost(QueuePtr mainQueue) : main(mainQueue ? std::move(mainQueue) : QtMainQueue::create("brivel.main")) {
    AccountConfig config;
    config.serverOrigin = server.origin();
    config.requestTimeout = 20;
    config.computerName = [] { return std::string("Studio"); };
    account = AccountStore::create({main, keychain, nullptr, std::make_shared<CurlHttpTransport>()}, config);

    HostController::Dependencies d;
    d.mainQueue = main;
    // Every queue the controller asks for, whatever its name, is the main queue, so all its work
    // runs between turns of the test's event loop.
    d.makeQueue = [this](std::string) { return main; };
    d.account = std::make_shared<AccountStoreHostAccount>(account);
    d.permissions = permissions;
    d.loginItem = loginItem;
    d.computerName = std::make_shared<FakeComputerName>("Studio");
    d.advertiser = std::make_shared<FakeServiceAdvertiser>();
    d.makeListener = [](const QueuePtr&) -> LanListenerPtr { return nullptr; };
    d.makeUsbWatcher = [] { return std::make_shared<FakeUsbWatcher>(); };
    // Both permissions are granted before the controller is created.
    permissions->screen = true;
    permissions->input = true;
    host = HostController::create(std::move(d));

    context = std::make_shared<ui::UiContext>();
    context->mainQueue = main;
    context->host = host;
    context->account = account;
    context->appearance = appearance;
    context->trayColors = trayColors;
    context->openMainWindow = [this] { ++windowOpens; };
    context->quit = [this] { ++quits; };
    context->openUrl = [this](const std::string& url) { openedUrls.push_back(url); };
    // Installed for the whole process; the destructor sets it back to null.
    ui::setUiContext(context);
}

UiTestHost::~UiTestHost() { ui::setUiContext(nullptr); }

void UiTestHost::signIn(const std::string& email, const std::string& name) {
    server.createAccount(email, name);
    bool sent = false;
    bool failed = false;
    account->startEmail(email, [&](const std::optional<AccountError>& error) {
        failed = error.has_value();
        sent = true;
    });
    // Throws when the callback does not come within processEventsUntil's 20 seconds, or comes with
    // an error.
    if (!processEventsUntil([&] { return sent; }) || failed) throw std::runtime_error("startEmail did not succeed");
    // The code the fake server issued for this address, or an empty string when it has none.
    account->verifyEmail(email, server.emailCode(email).value_or(""), {});
    if (!processEventsUntil([&] { return account->signedIn(); })) throw std::runtime_error("sign-in did not finish");
}

}  // namespace brivel::test
