#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

#include "base/Published.hpp"
#include "host/HostController.hpp"
#include "session/SessionSnapshot.hpp"

namespace brivel::ui {

// One live session as its card shows it, found by the session's pair id among the host's
// published sessions: what it is doing, how it travels, and the two actions on it.
class SessionCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY keyChanged)
    Q_PROPERTY(bool present READ present NOTIFY changed)
    Q_PROPERTY(QString dot READ dot CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY changed)
    Q_PROPERTY(QString endLabel READ endLabel CONSTANT)

public:
    explicit SessionCardModel(QObject* parent = nullptr);

    QString key() const { return QString::fromStdString(key_); }
    void setKey(const QString& key);
    // Whether the host still lists the session. A card whose session went keeps its last texts
    // until the list that holds it drops it.
    bool present() const { return present_; }
    QString dot() const { return QStringLiteral("pulsing"); }
    QString title() const { return title_; }
    QString detail() const { return detail_; }
    QString modeLabel() const { return modeLabel_; }
    QString endLabel() const { return QStringLiteral("End"); }

    // The mode button: control becomes view, view becomes control. The card follows the
    // session's next snapshot.
    Q_INVOKABLE void switchMode();
    // Ends the session with the viewer told it was ended on the Mac; nothing without one.
    Q_INVOKABLE void end();

    // The card's texts for a snapshot (shared with the tests' expectations).
    static QString titleOf(const SessionSnapshot& snapshot);
    static QString detailOf(const SessionSnapshot& snapshot);
    static QString modeLabelOf(const SessionSnapshot& snapshot);

Q_SIGNALS:
    void keyChanged();
    void changed();

private:
    void update();

    HostControllerPtr host_;
    Subscription watch_;
    std::string key_;
    std::optional<SessionSnapshot> snapshot_;  // the last one seen for the key
    bool present_ = false;
    QString title_, detail_, modeLabel_;
};

}  // namespace brivel::ui
