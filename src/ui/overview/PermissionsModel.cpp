/*
 * Mirrors the host's two permission flags into the setup card's two rows. The constructor copies
 * both flags and subscribes to each. update() re-reads both and emits changed only when either
 * differs from the copy. allow() routes a row's name to the matching host request, then has the
 * host read the permissions again.
 */
#include "ui/overview/PermissionsModel.hpp"

#include <QPointer>
#include <QVariantMap>

#include "ui/UiContext.hpp"

namespace brivel::ui {

namespace {

QVariantMap row(const char* name, const char* title, bool granted, const char* missingDetail) {
    return {{QStringLiteral("name"), QString::fromUtf8(name)},
            {QStringLiteral("title"), QString::fromUtf8(title)},
            {QStringLiteral("dot"), granted ? QStringLiteral("on") : QStringLiteral("off")},
            {QStringLiteral("detail"), granted ? QStringLiteral("Allowed") : QString::fromUtf8(missingDetail)},
            {QStringLiteral("missing"), !granted}};
}

}  // namespace

PermissionsModel::PermissionsModel(QObject* parent) : QObject(parent), host_(uiContext().host) {
    QPointer<PermissionsModel> self(this);
    auto poke = [self](const bool&) {
        if (self) self->update();
    };
    watches_.push_back(host_->screenAccess.subscribe(poke));
    watches_.push_back(host_->inputAccess.subscribe(poke));
    screen_ = *host_->screenAccess;
    input_ = *host_->inputAccess;
}

QVariantList PermissionsModel::rows() const {
    return {row("screen", "Screen Recording", screen_, "So your devices can see this screen"),
            row("input", "Accessibility", input_, "So your devices can move the pointer and type")};
}

void PermissionsModel::update() {
    // Both flags are read whichever one notified, so one signal covers a change in either.
    if (*host_->screenAccess == screen_ && *host_->inputAccess == input_) return;
    screen_ = *host_->screenAccess;
    input_ = *host_->inputAccess;
    Q_EMIT changed();
}

void PermissionsModel::allow(const QString& name) {
    if (name == QLatin1String("screen"))
        host_->requestScreenAccess();
    else if (name == QLatin1String("input"))
        host_->requestInputAccess();
    else
        return;
    host_->refreshPermissions();
}

}  // namespace brivel::ui
