/*
 * Exposes account and host state to the main window's QML as read-only properties, computed afresh
 * on each read. Six subscriptions, three to the account store and three to the host controller,
 * all emit the single changed signal, so every non-constant property is re-read on any change. The
 * default constructor takes both sources from the user interface's context.
 */
#include "ui/window/MainWindowModel.hpp"

#include <QPointer>
#include <QVariantMap>

#include "ui/UiContext.hpp"

namespace brivel::ui {

MainWindowModel::MainWindowModel(QObject* parent)
    : MainWindowModel(uiContext().account, uiContext().host, parent) {}

MainWindowModel::MainWindowModel(AccountStorePtr account, HostControllerPtr host, QObject* parent)
    : QObject(parent), account_(std::move(account)), host_(std::move(host)) {
    // A change may come while QML tears views down (a sign-out replaces the whole layout): the
    // guard keeps a handler that outlived its model from touching it.
    QPointer<MainWindowModel> self(this);
    // One handler serves all six sources, and the value each one passes is ignored.
    const auto tell = [self](const auto&) {
        if (self) Q_EMIT self->changed();
    };
    watches_.push_back(account_->subscribeSnapshot(tell));
    watches_.push_back(account_->subscribeToken(tell));
    watches_.push_back(account_->subscribeOffline(tell));
    watches_.push_back(host_->sessions.subscribe(tell));
    watches_.push_back(host_->screenAccess.subscribe(tell));
    watches_.push_back(host_->inputAccess.subscribe(tell));
}

bool MainWindowModel::signedIn() const { return account_->signedIn(); }

// Rebuilt on each call from a fixed table. The row order must match the Pane enum and the order of
// rowDots.
QVariantList MainWindowModel::panes() const {
    static const std::pair<const char*, const char*> rows[] = {
        {"Overview", "display"},
        {"Devices", "ipad.and.iphone"},
        {"Account", "person.crop.circle"},
        {"Settings", "gearshape"},
    };
    QVariantList list;
    for (const auto& [title, symbol] : rows)
        list.push_back(QVariantMap{{QStringLiteral("title"), QString::fromUtf8(title)},
                                   {QStringLiteral("symbol"), QString::fromUtf8(symbol)}});
    return list;
}

// Only the Overview and Settings rows have dots; the Devices and Account slots are always empty.
QStringList MainWindowModel::rowDots() const { return {overviewDot(), QString(), QString(), settingsDot()}; }

QString MainWindowModel::overviewDot() const {
    return host_->sessions->empty() ? QString() : QStringLiteral("pulsing");
}

QString MainWindowModel::settingsDot() const {
    // With both permissions granted there is no dot; with either one missing, the dot is "on".
    return *host_->screenAccess && *host_->inputAccess ? QString() : QStringLiteral("on");
}

QString MainWindowModel::initials() const {
    const auto& snapshot = account_->snapshot();
    // "M" stands in until the store has an account snapshot.
    return snapshot ? QString::fromStdString(snapshot->user.initials()) : QStringLiteral("M");
}

QString MainWindowModel::displayName() const {
    const auto& snapshot = account_->snapshot();
    return snapshot ? QString::fromStdString(snapshot->user.displayName()) : QString();
}

QString MainWindowModel::status() const {
    return account_->offline() ? QStringLiteral("Offline") : QStringLiteral("Signed in");
}

}  // namespace brivel::ui
