#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "base/Published.hpp"
#include "host/HostController.hpp"

namespace brivel::ui {

// The "Finish setting up" card: one row per permission the host needs, each with its state and,
// while missing, a way to ask for it.
class PermissionsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString allowLabel READ allowLabel CONSTANT)
    // Each row: {name: "screen"|"input", title, dot: "on"|"off", detail, missing}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool complete READ complete NOTIFY changed)

public:
    explicit PermissionsModel(QObject* parent = nullptr);

    QString label() const { return QStringLiteral("Finish setting up"); }
    QString allowLabel() const { return QStringLiteral("Allow"); }
    QVariantList rows() const;
    bool complete() const { return screen_ && input_; }

    // A row's "Allow". The system here has no settings page to send the user to, so the host
    // reads both permissions again at once rather than on its next periodic check.
    Q_INVOKABLE void allow(const QString& name);

Q_SIGNALS:
    void changed();

private:
    void update();

    HostControllerPtr host_;
    std::vector<Subscription> watches_;
    bool screen_ = false;
    bool input_ = false;
};

}  // namespace brivel::ui
