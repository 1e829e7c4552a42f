#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "account/AccountStore.hpp"
#include "base/Queue.hpp"

namespace brivel::ui {

// The sign-in view's state: a QR link kept fresh and polled until a signed-in phone approves it,
// and the e-mail flow (address, then the six-digit code). Every step is one call on the account
// store; a finished sign-in shows only as the store's signedIn turning true. Main queue only.
//
// The link loop runs from construction until the store is signed in or the model is destroyed
// (the view and the window go away with it): nothing polls in the background.
class SignInModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasLink READ hasLink NOTIFY changed)
    Q_PROPERTY(QString linkError READ linkError NOTIFY changed)
    // What the QR code holds while a link is set, else empty.
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    // The text under "Scan with your iPhone".
    Q_PROPERTY(QString qrCaption READ qrCaption NOTIFY changed)
    Q_PROPERTY(QString sendTitle READ sendTitle NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString sentText READ sentText NOTIFY changed)
    Q_PROPERTY(QString verifyTitle READ verifyTitle NOTIFY changed)
    Q_PROPERTY(bool canVerify READ canVerify NOTIFY changed)

public:
    struct Dependencies {
        QueuePtr mainQueue;
        AccountStorePtr account;
        // Seconds since 1970, the clock of a link's expiry; the system clock when empty.
        std::function<double()> wallClock;
    };

    // Made by the view: reads the user interface's context.
    explicit SignInModel(QObject* parent = nullptr);
    explicit SignInModel(Dependencies dependencies, QObject* parent = nullptr);
    ~SignInModel() override;

    QString email() const { return email_; }
    void setEmail(const QString& email);
    QString code() const { return code_; }
    // The code field's every change: only number characters are kept, at most six; the sixth
    // submits.
    void setCode(const QString& text);
    bool codeSent() const { return codeSent_; }
    bool busy() const { return busy_; }
    bool hasError() const { return error_.has_value(); }
    QString error() const { return error_.value_or(QString()); }
    bool hasLink() const { return link_.has_value(); }
    QString linkError() const { return linkError_.value_or(QString()); }
    QString qrText() const;
    QString qrCaption() const;
    QString sendTitle() const;
    bool canSend() const;
    QString sentText() const;
    QString verifyTitle() const;
    bool canVerify() const;

    Q_INVOKABLE void send();
    Q_INVOKABLE void verify();
    Q_INVOKABLE void useDifferentEmail();
    Q_INVOKABLE void closeError();

    // The link being shown, for tests.
    const std::optional<AccountStore::Link>& link() const { return link_; }

    // Keeps only the number characters of `text`, at most six.
    static QString filterCode(const QString& text);

Q_SIGNALS:
    void changed();

private:
    void pass();
    void linkStarted(const AccountResult<AccountStore::Link>& result);
    void poll();
    void polled(const AccountResult<std::optional<std::string>>& result);
    void sleep();

    Dependencies dependencies_;
    std::optional<AccountStore::Link> link_;
    std::optional<QString> linkError_;
    QString email_;
    // The trimmed address the code went to: the code step names it and verifies with it, even
    // when the field was edited while the request was in flight.
    QString sentEmail_;
    QString code_;
    bool codeSent_ = false;
    bool busy_ = false;
    std::optional<QString> error_;
    Cancelable nextPass_;
};

}  // namespace brivel::ui
