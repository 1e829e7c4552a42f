#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "account/AccountStore.hpp"
#include "base/Published.hpp"
#include "host/HostController.hpp"

namespace brivel::ui {

// The overview pane: whether the computer waits or is in use, whether the permissions card
// shows, the live sessions in their one order, how viewers can reach it over each transport,
// and, while no viewer is paired, how to get the viewer app.
class OverviewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(bool showPermissions READ showPermissions NOTIFY changed)
    // The pair ids of the live sessions, one card each.
    Q_PROPERTY(QStringList sessionKeys READ sessionKeys NOTIFY sessionKeysChanged)
    Q_PROPERTY(QString reachLabel READ reachLabel CONSTANT)
    // Cable, Wi-Fi, Internet: each {title, dot: "on"|"off", detail}.
    Q_PROPERTY(QVariantList reachRows READ reachRows NOTIFY changed)
    Q_PROPERTY(bool showGetApp READ showGetApp NOTIFY changed)
    Q_PROPERTY(QString getAppTitle READ getAppTitle CONSTANT)
    Q_PROPERTY(QString getAppText READ getAppText NOTIFY changed)

public:
    explicit OverviewModel(QObject* parent = nullptr);

    QString title() const { return state_.title; }
    QString detail() const { return state_.detail; }
    bool showPermissions() const { return state_.showPermissions; }
    QStringList sessionKeys() const { return sessionKeys_; }
    QString reachLabel() const { return QStringLiteral("How your devices can reach this Mac"); }
    QVariantList reachRows() const { return state_.reachRows; }
    bool showGetApp() const { return state_.showGetApp; }
    QString getAppTitle() const { return QStringLiteral("Get Mirrova on your iPhone or iPad"); }
    QString getAppText() const { return state_.getAppText; }

Q_SIGNALS:
    void changed();
    void sessionKeysChanged();

private:
    struct State {
        QString title, detail;
        bool showPermissions = false;
        QVariantList reachRows;
        bool showGetApp = false;
        QString getAppText;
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
