/*
 * Derives the menu's state from the host controller and the account store. compute builds a State
 * from the sign-in flag, the live session count, the access flags and the pairs. update reruns it
 * on each subscribed change and emits changed only when the result differs. It separately emits
 * sessionKeysChanged when the sorted session keys move.
 */
#include "ui/menu/MenuModel.hpp"

#include <QPointer>

#include <string>

#include "ui/UiContext.hpp"
#include "ui/overview/SessionKeys.hpp"

namespace brivel::ui {

MenuModel::MenuModel(QObject* parent) : QObject(parent), host_(uiContext().host), account_(uiContext().account) {
    QPointer<MenuModel> self(this);
    // QPointer turns callbacks that arrive after the model is deleted into no-ops. The handles
    // stay in watches_ for the model's lifetime.
    auto poke = [self](const auto&) {
        if (self) self->update();
    };
    watches_.push_back(host_->sessions.subscribe(poke));
    watches_.push_back(host_->pairs.subscribe(poke));
    watches_.push_back(host_->screenAccess.subscribe(poke));
    watches_.push_back(host_->inputAccess.subscribe(poke));
    // Signed in means a token and a snapshot: either may change alone.
    watches_.push_back(account_->subscribeSnapshot(poke));
    watches_.push_back(account_->subscribeToken(poke));
    // The initial state is set directly, without emitting changed.
    state_ = compute();
    sessionKeys_ = sortedSessionKeys(*host_);
}

QString MenuModel::idleTitle() const { return QString::fromStdString(host_->hostName()); }

MenuModel::State MenuModel::compute() const {
    const HostController& h = *host_;
    State s;
    s.signedIn = account_->signedIn();
    const std::size_t live = h.sessions->size();
    s.pulsing = live > 0;
    // For example, signed in with 3 live sessions gives "3 connected".
    s.status = !s.signedIn  ? QStringLiteral("Signed out")
               : live == 0 ? QStringLiteral("Ready")
               : live == 1 ? QStringLiteral("In use")
                           : QString::number(qulonglong(live)) + QStringLiteral(" connected");
    // Signing in takes precedence over permissions. The notice is empty only when signed in and
    // both access flags are true.
    s.notice = !s.signedIn                             ? QStringLiteral("signIn")
               : !(*h.screenAccess && *h.inputAccess) ? QStringLiteral("permissions")
                                                      : QString();
    s.showIdle = s.signedIn && live == 0;

    const auto& pairs = *h.pairs;
    std::string readiness;
    if (pairs.empty()) {
        readiness = "Sign in on your iPhone or iPad to connect";
    } else {
        // For example, pairs A, B and C give "Ready for A and B and more"; only the first two
        // names are shown.
        readiness = "Ready for " + pairs[0].viewerName;
        if (pairs.size() >= 2) readiness += " and " + pairs[1].viewerName;
        if (pairs.size() > 2) readiness += " and more";
    }
    s.readiness = QString::fromStdString(readiness);
    return s;
}

void MenuModel::update() {
    State next = compute();
    if (!(next == state_)) {
        state_ = std::move(next);
        Q_EMIT changed();
    }
    // Checked even when State is unchanged, because session keys can change while the count stays
    // the same.
    if (refreshSessionKeys(*host_, sessionKeys_)) Q_EMIT sessionKeysChanged();
}

void MenuModel::openMain() {
    if (const auto& open = uiContext().openMainWindow) open();
}

void MenuModel::quit() { quitProgram(); }

}  // namespace brivel::ui
