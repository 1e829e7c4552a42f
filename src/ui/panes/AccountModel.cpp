/*
 * Backs the account pane with state that lives only as long as this object. The name field is
 * seeded once from the snapshot, and after that only the user's edits change it. The detail line
 * is computed on each read from the current snapshot, so snapshot notifications merely emit
 * detailChanged. save and deleteAccount pass the store callbacks, guarded by QPointer, that set
 * saved, the error text, busy and the sheet.
 */
#include "ui/panes/AccountModel.hpp"

#include <QPointer>

#include "ui/UiContext.hpp"

namespace brivel::ui {

AccountModel::AccountModel(QObject* parent) : QObject(parent), account_(uiContext().account) {
    // The field starts from the account's name each time the pane is made; later snapshots
    // leave what the user is typing alone.
    if (const auto& snapshot = account_->snapshot(); snapshot && snapshot->user.name)
        name_ = QString::fromStdString(*snapshot->user.name);
    // Only the detail is announced; name_ keeps whatever the user has typed.
    snapshotWatch_ = account_->subscribeSnapshot([this](const std::optional<AccountSnapshot>&) { Q_EMIT detailChanged(); });
}

QVariantMap AccountModel::texts() const {
    return {
        {"title", QStringLiteral("Account")},
        {"nameLabel", QStringLiteral("Your name")},
        {"namePrompt", QStringLiteral("Add your name")},
        {"signOut", QStringLiteral("Sign out")},
        {"deleteAccount", QStringLiteral("Delete account")},
        {"sheetTitle", QStringLiteral("Delete your account?")},
        {"sheetDetail",
         QStringLiteral("Your account and its device list are deleted for good, and every device is signed out.")},
        {"cancel", QStringLiteral("Cancel")},
    };
}

QString AccountModel::detailFor(const std::optional<AccountSnapshot>& snapshot) {
    // No snapshot gives an empty line; an email wins over Apple sign-in, and an unset apple flag
    // counts as false.
    if (!snapshot) return {};
    if (snapshot->user.email) return QString::fromStdString(*snapshot->user.email);
    if (snapshot->user.apple.value_or(false)) return QStringLiteral("Signed in with Apple");
    return {};
}

QString AccountModel::trimmedName(const QString& name) {
    // Only space and tab count as blank: " \tAda \n" becomes "Ada \n", since the line break stops
    // the trim from the end.
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = name.size();
    while (begin < end && blank(name[begin])) ++begin;
    while (end > begin && blank(name[end - 1])) --end;
    return name.mid(begin, end - begin);
}

void AccountModel::setName(const QString& name) {
    // Writing the same text back emits nothing.
    if (name == name_) return;
    name_ = name;
    Q_EMIT nameChanged();
}

QString AccountModel::saveLabel() const { return saved_ ? QStringLiteral("Saved") : QStringLiteral("Save"); }

QString AccountModel::deleteLabel() const {
    return busy_ ? QStringLiteral("Deleting\u2026") : QStringLiteral("Delete account");
}

void AccountModel::save() {
    QPointer<AccountModel> self(this);
    account_->setName(trimmedName(name_).toStdString(), [self](std::optional<AccountError> failure) {
        if (!self) return;
        if (failure) return self->showError(*failure);
        // saved_ is never cleared here: neither later edits nor a later failure turn the label
        // back to "Save".
        if (!self->saved_) {
            self->saved_ = true;
            Q_EMIT self->savedChanged();
        }
    });
}

void AccountModel::signOut() { account_->signOut(); }

void AccountModel::askToDelete() { setConfirmDelete(true); }

void AccountModel::cancelDelete() { setConfirmDelete(false); }

void AccountModel::deleteAccount() {
    // Busy is set before the request. The callback shows any error first, then clears busy and
    // closes the sheet on success and failure alike.
    setBusy(true);
    QPointer<AccountModel> self(this);
    account_->deleteAccount([self](std::optional<AccountError> failure) {
        if (!self) return;
        if (failure) self->showError(*failure);
        self->setBusy(false);
        self->setConfirmDelete(false);
    });
}

void AccountModel::closeError() {
    // Closing with no error shown emits nothing.
    if (!error_) return;
    error_.reset();
    Q_EMIT errorChanged();
}

void AccountModel::showError(const AccountError& failure) {
    // A new failure replaces any message already shown.
    error_ = QString::fromStdString(failure.message);
    Q_EMIT errorChanged();
}

void AccountModel::setConfirmDelete(bool shown) {
    if (shown == confirmDelete_) return;
    confirmDelete_ = shown;
    Q_EMIT confirmDeleteChanged();
}

void AccountModel::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    Q_EMIT busyChanged();
}

}  // namespace brivel::ui
