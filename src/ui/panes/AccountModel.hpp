#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "account/AccountStore.hpp"

namespace brivel::ui {

// The account pane: who is signed in, the display name, sign-out and the deletion of the whole
// account behind a confirmation sheet. Its state lives as long as the pane: a pane made again
// starts with the name read afresh, no "Saved", no error and the sheet closed.
class AccountModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool saved READ saved NOTIFY savedChanged)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY savedChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool confirmDelete READ confirmDelete NOTIFY confirmDeleteChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString deleteLabel READ deleteLabel NOTIFY busyChanged)

public:
    explicit AccountModel(QObject* parent = nullptr);

    // The header's line under "Account".
    static QString detailFor(const std::optional<AccountSnapshot>& snapshot);
    // Spaces and tabs off both ends; line breaks stay.
    static QString trimmedName(const QString& name);

    QVariantMap texts() const;
    QString detail() const { return detailFor(account_->snapshot()); }
    QString name() const { return name_; }
    void setName(const QString& name);
    bool saved() const { return saved_; }
    QString saveLabel() const;
    bool hasError() const { return error_.has_value(); }
    QString error() const { return error_.value_or(QString()); }
    bool confirmDelete() const { return confirmDelete_; }
    bool busy() const { return busy_; }
    QString deleteLabel() const;

    // Sends the trimmed name, an empty one included.
    Q_INVOKABLE void save();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void askToDelete();
    Q_INVOKABLE void cancelDelete();
    // The sheet's delete button. Not guarded while a deletion runs: a second press sends a
    // second request, and the first to finish closes the sheet.
    Q_INVOKABLE void deleteAccount();
    Q_INVOKABLE void closeError();

Q_SIGNALS:
    void detailChanged();
    void nameChanged();
    void savedChanged();
    void errorChanged();
    void confirmDeleteChanged();
    void busyChanged();

private:
    void showError(const AccountError& failure);
    void setConfirmDelete(bool shown);
    void setBusy(bool busy);

    AccountStorePtr account_;
    Subscription snapshotWatch_;
    QString name_;
    bool saved_ = false;
    std::optional<QString> error_;
    bool confirmDelete_ = false;
    bool busy_ = false;
};

}  // namespace brivel::ui
