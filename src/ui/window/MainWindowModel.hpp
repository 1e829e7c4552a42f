#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "account/AccountStore.hpp"
#include "base/Published.hpp"
#include "host/HostController.hpp"

namespace brivel::ui {

// What the main window and its sidebar show: which of the two layouts (sign-in or signed in), the
// sidebar's rows and their status dots, and the footer's account line. Made by the window's view
// from the user interface's context; follows the account store and the host controller for as
// long as it lives. Main queue only.
class MainWindowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    // One entry per sidebar row, in order: {title, symbol}.
    Q_PROPERTY(QVariantList panes READ panes CONSTANT)
    // The status dot of each row, in the order of `panes` ("" for none, else a dot state).
    Q_PROPERTY(QStringList rowDots READ rowDots NOTIFY changed)
    Q_PROPERTY(QString overviewDot READ overviewDot NOTIFY changed)
    Q_PROPERTY(QString settingsDot READ settingsDot NOTIFY changed)
    Q_PROPERTY(QString initials READ initials NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)

public:
    enum Pane { overview, devices, account, settings };
    Q_ENUM(Pane)

    // From the user interface's context.
    explicit MainWindowModel(QObject* parent = nullptr);
    MainWindowModel(AccountStorePtr account, HostControllerPtr host, QObject* parent = nullptr);

    bool signedIn() const;
    QString title() const { return QStringLiteral("Mirrova"); }
    QVariantList panes() const;
    QStringList rowDots() const;
    // "pulsing" while a viewer has a live session.
    QString overviewDot() const;
    // A steady live dot while screen or input access is missing.
    QString settingsDot() const;
    QString initials() const;
    QString displayName() const;
    QString status() const;

Q_SIGNALS:
    void changed();

private:
    AccountStorePtr account_;
    HostControllerPtr host_;
    std::vector<Subscription> watches_;
};

}  // namespace brivel::ui
