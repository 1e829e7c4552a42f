#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "account/AccountStore.hpp"

namespace brivel::ui {

// The devices pane: every device on the account in the snapshot's order, and removal of the
// others. Each entry of `devices` holds id, name, symbol (the platform's symbol name), status
// (the line under the name), thisMac (no dot and no Remove) and online (the dot).
class DevicesModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    explicit DevicesModel(QObject* parent = nullptr);

    static QString statusLine(const AccountDevice& device, const std::string& thisDeviceID);
    static QString symbolName(AccountDevice::Platform platform);

    QVariantMap texts() const;
    QVariantList devices() const { return devices_; }
    bool hasError() const { return error_.has_value(); }
    QString error() const { return error_.value_or(QString()); }

    // Asks the server for the account again; whatever comes back reaches the list through the
    // store's snapshot, and a failure only shows as the store's offline flag.
    Q_INVOKABLE void refresh();
    // Removes the device from the account. No confirmation and no busy state: a second press
    // while the first runs sends a second request. A failure's message stays in the banner
    // until the user closes it.
    Q_INVOKABLE void remove(const QString& id);
    Q_INVOKABLE void closeError();

Q_SIGNALS:
    void devicesChanged();
    void errorChanged();

private:
    void rebuild();

    AccountStorePtr account_;
    Subscription snapshotWatch_;
    QVariantList devices_;
    std::optional<QString> error_;
};

}  // namespace brivel::ui
