#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "host/HostController.hpp"

namespace brivel::ui {

// The settings pane: opening at login, and the About section with its two web links. The login
// switch keeps no value of its own: it shows what the host controller publishes, which the
// controller writes again after every change, so a refused change puts the switch back.
class SettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString aboutTitle READ aboutTitle CONSTANT)
    Q_PROPERTY(QString publisher READ publisher CONSTANT)
    Q_PROPERTY(QString websiteUrl READ websiteUrl CONSTANT)
    Q_PROPERTY(QString policyUrl READ policyUrl CONSTANT)

public:
    explicit SettingsModel(QObject* parent = nullptr);

    QVariantMap texts() const;
    bool launchAtLogin() const { return *host_->launchAtLogin; }
    QString aboutTitle() const;
    QString publisher() const;
    QString websiteUrl() const { return websiteUrl_; }
    QString policyUrl() const { return policyUrl_; }

    Q_INVOKABLE void setLaunchAtLogin(bool on);
    Q_INVOKABLE void openWebsite();
    Q_INVOKABLE void openPolicy();

Q_SIGNALS:
    void launchAtLoginChanged();

private:
    HostControllerPtr host_;
    Subscription launchWatch_;
    QString websiteUrl_;
    QString policyUrl_;
};

}  // namespace brivel::ui
