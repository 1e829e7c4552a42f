/*
 * Turns the account snapshot's device list into maps for QML. The constructor subscribes and then
 * builds once. Every snapshot rebuilds the whole list and emits devicesChanged even when nothing
 * differs. remove hands the id to the store; only a failure comes back here, as the banner's error
 * text.
 */
#include "ui/panes/DevicesModel.hpp"

#include <QPointer>

#include "ui/UiContext.hpp"
#include "ui/panes/RelativeDate.hpp"

namespace brivel::ui {

DevicesModel::DevicesModel(QObject* parent) : QObject(parent), account_(uiContext().account) {
    snapshotWatch_ = account_->subscribeSnapshot([this](const std::optional<AccountSnapshot>&) { rebuild(); });
    rebuild();
}

QVariantMap DevicesModel::texts() const {
    return {
        {"title", QStringLiteral("Devices")},
        {"detail", QStringLiteral("Everything signed in to your account. Any iPhone or iPad here can connect to this Mac.")},
        {"remove", QStringLiteral("Remove")},
    };
}

QString DevicesModel::statusLine(const AccountDevice& device, const std::string& thisDeviceID) {
    // Checked in order: this device first, so its online flag is ignored, then online, then the
    // last-seen phrase.
    if (device.id == thisDeviceID) return QStringLiteral("This Mac");
    if (device.online) return QStringLiteral("Online");
    // lastSeen is divided by 1000 before the phrase, e.g. 1700000000000 becomes 1700000000.
    return QStringLiteral("Seen ") + QString::fromStdString(relativeDatePhrase(device.lastSeen / 1000));
}

QString DevicesModel::symbolName(AccountDevice::Platform platform) {
    switch (platform) {
        case AccountDevice::Platform::mac: return QStringLiteral("laptopcomputer");
        case AccountDevice::Platform::ipad: return QStringLiteral("ipad");
        case AccountDevice::Platform::iphone: return QStringLiteral("iphone");
    }
    // Reached only for a value outside the three enumerators.
    return QStringLiteral("laptopcomputer");
}

void DevicesModel::rebuild() {
    QVariantList devices;
    // No snapshot yields an empty list, which is still stored and announced.
    if (const auto& snapshot = account_->snapshot()) {
        for (const auto& device : snapshot->devices) {
            const bool thisMac = device.id == account_->deviceID();
            devices.push_back(QVariantMap{
                {"id", QString::fromStdString(device.id)},
                {"name", QString::fromStdString(device.name)},
                {"symbol", symbolName(device.platform)},
                {"status", statusLine(device, account_->deviceID())},
                {"thisMac", thisMac},
                {"online", device.online},
            });
        }
    }
    devices_ = std::move(devices);
    Q_EMIT devicesChanged();
}

void DevicesModel::refresh() { account_->refresh(); }

void DevicesModel::remove(const QString& id) {
    QPointer<DevicesModel> self(this);
    account_->remove(id.toStdString(), [self](std::optional<AccountError> failure) {
        // Success and a model already destroyed are both ignored.
        if (!self || !failure) return;
        self->error_ = QString::fromStdString(failure->message);
        Q_EMIT self->errorChanged();
    });
}

void DevicesModel::closeError() {
    // Closing with no error shown emits nothing.
    if (!error_) return;
    error_.reset();
    Q_EMIT errorChanged();
}

}  // namespace brivel::ui
