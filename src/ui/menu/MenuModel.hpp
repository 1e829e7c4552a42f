#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "account/AccountStore.hpp"
#include "base/Published.hpp"
#include "host/HostController.hpp"

namespace brivel::ui {

// The tray panel: signed in or not, ready or in use at a glance, the one notice that matters,
// the live sessions, the idle card while none is live, and the ways into the window and out.
class MenuModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString appTitle READ appTitle CONSTANT)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool pulsing READ pulsing NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool statusAccent READ statusAccent NOTIFY changed)
    // "signIn", "permissions" or "" (nothing).
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(QString signInTitle READ signInTitle CONSTANT)
    Q_PROPERTY(QString signInDetail READ signInDetail CONSTANT)
    Q_PROPERTY(QStringList sessionKeys READ sessionKeys NOTIFY sessionKeysChanged)
    Q_PROPERTY(bool showIdle READ showIdle NOTIFY changed)
    Q_PROPERTY(QString idleTitle READ idleTitle CONSTANT)
    Q_PROPERTY(QString readiness READ readiness NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(QString quitLabel READ quitLabel CONSTANT)

public:
    explicit MenuModel(QObject* parent = nullptr);

    QString appTitle() const { return QStringLiteral("Mirrova"); }
    bool signedIn() const { return state_.signedIn; }
    // The dot pulses while any session is live, signed in or not.
    bool pulsing() const { return state_.pulsing; }
    QString status() const { return state_.status; }
    bool statusAccent() const { return state_.pulsing; }
    QString notice() const { return state_.notice; }
    QString signInTitle() const { return QStringLiteral("Sign in to start"); }
    QString signInDetail() const { return QStringLiteral("Your iPhone and iPad connect through your Mirrova account"); }
    QStringList sessionKeys() const { return sessionKeys_; }
    bool showIdle() const { return state_.showIdle; }
    QString idleTitle() const;
    QString readiness() const { return state_.readiness; }
    QString primaryLabel() const { return state_.signedIn ? QStringLiteral("Open Mirrova") : QStringLiteral("Sign in"); }
    QString quitLabel() const { return QStringLiteral("Quit"); }

    // Both primary labels open the main window.
    Q_INVOKABLE void openMain();
    Q_INVOKABLE void quit();

Q_SIGNALS:
    void changed();
    void sessionKeysChanged();

private:
    struct State {
        bool signedIn = false;
        bool pulsing = false;
        QString status;
        QString notice;
        bool showIdle = false;
        QString readiness;
        bool operator==(const State&) const = default;
    };
    State compute() const;
    void update();

    HostControllerPtr host_;
    AccountStorePtr account_;
    std::vector<Subscription> watches_;
    State state_;
    QStringList sessionKeys_;
};

}  // namespace brivel::ui
