/*
 * Runs the sign-in view's two flows against the account store. The link loop goes pass, then
 * startLink and linkStarted, then poll and polled, then sleep and pass again every two seconds,
 * until the store is signed in. Each store callback holds a QPointer and does nothing once the
 * model is gone. The e-mail flow is send, then startEmail, then verify, then verifyEmail; busy_
 * blocks a second request while one is in flight. Every state change emits the single changed
 * signal that all properties share.
 */
#include "ui/signin/SignInModel.hpp"

#include <QPointer>

#include <chrono>

#include "ui/UiContext.hpp"

namespace brivel::ui {

namespace {
// A link this close to its expiry is replaced before the phone could scan a dying code.
constexpr double kLinkRenewMargin = 20;
// Seconds between the end of one poll or failed request and the next pass.
constexpr double kPassInterval = 2;
constexpr int kCodeLength = 6;

const QString kLinkUnreachable = QStringLiteral("Can\u2019t reach Mirrova right now. Retrying\u2026");
const QString kQrExplanation =
    QStringLiteral("Already signed in on your iPhone or iPad? Open Mirrova there and tap Scan the Mac\u2019s code.");

double systemSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Counts code points, not UTF-16 units, so a number character outside the basic plane counts once
// toward the six.
qsizetype codePoints(const QString& text) { return text.toUcs4().size(); }
}  // namespace

SignInModel::SignInModel(QObject* parent)
    : SignInModel(Dependencies{uiContext().mainQueue, uiContext().account, {}}, parent) {}

SignInModel::SignInModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {
    // Tests can pass a clock of their own; an empty one falls back to the system clock.
    if (!dependencies_.wallClock) dependencies_.wallClock = systemSeconds;
    // The first pass runs once the view that made the model is built.
    QPointer<SignInModel> weak(this);
    // Deferred to the main queue so the first request starts after construction returns rather
    // than during it.
    dependencies_.mainQueue->async([weak] {
        if (weak) weak->pass();
    });
}

// Stops a pending pass; the QPointer in its callback would also catch a destroyed model.
SignInModel::~SignInModel() { nextPass_.cancel(); }

// MARK: link loop

void SignInModel::pass() {
    // Returns without scheduling anything, which is what ends the loop once sign-in has happened.
    if (dependencies_.account->signedIn()) return;
    // Expiry 1000 and now 985 give 1005, past the expiry, so a new link is requested; now 975
    // gives 995, so the current link is polled again.
    if (link_ && link_->expires >= dependencies_.wallClock() + kLinkRenewMargin) return poll();
    QPointer<SignInModel> weak(this);
    dependencies_.account->startLink([weak](AccountResult<AccountStore::Link> result) {
        if (weak) weak->linkStarted(result);
    });
}

void SignInModel::linkStarted(const AccountResult<AccountStore::Link>& result) {
    if (result.ok()) {
        link_ = result.value();
        linkError_.reset();
    } else {
        // Clearing the link empties the QR code while the caption shows the retry message.
        linkError_ = kLinkUnreachable;
        link_.reset();
    }
    Q_EMIT changed();
    // A new link is polled at once; a failure waits one interval before pass asks again.
    if (link_) return poll();
    sleep();
}

void SignInModel::poll() {
    QPointer<SignInModel> weak(this);
    dependencies_.account->pollLink(*link_, [weak](AccountResult<std::optional<std::string>> result) {
        if (weak) weak->polled(result);
    });
}

void SignInModel::polled(const AccountResult<std::optional<std::string>>& result) {
    if (result.ok() && result.value()) return;  // approved: the store is signed in
    if (!result.ok()) {
        // The code is no longer good (expired, refused, unreachable): the next pass asks for a new
        // one; a shown retry message stays until one arrives.
        link_.reset();
        Q_EMIT changed();
    }
    // A pending answer (ok but empty) keeps the link and polls it again after the interval.
    sleep();
}

void SignInModel::sleep() {
    QPointer<SignInModel> weak(this);
    // Kept in nextPass_ so that the destructor can cancel it.
    nextPass_ = dependencies_.mainQueue->after(kPassInterval, [weak] {
        if (weak) weak->pass();
    });
}

// MARK: e-mail flow

void SignInModel::setEmail(const QString& email) {
    if (email == email_) return;
    email_ = email;
    Q_EMIT changed();
}

// Worked through: "12-34 5a67" keeps 1, 2, 3, 4, 5 and 6, then stops at the sixth, giving
// "123456".
QString SignInModel::filterCode(const QString& text) {
    QString kept;
    int count = 0;
    for (const char32_t c : text.toUcs4()) {
        if (count == kCodeLength) break;
        if (!QChar::isNumber(c)) continue;
        kept.append(QString::fromUcs4(&c, 1));
        ++count;
    }
    return kept;
}

void SignInModel::setCode(const QString& text) {
    // Compares the raw input, so only an unchanged field text is skipped, even when it would
    // filter to something new.
    if (text == code_) return;
    code_ = filterCode(text);
    // Also when the filtered code equals the old one: the field shows what it was given and must
    // read the code again.
    Q_EMIT changed();
    // The sixth character submits; verify itself drops the call while a request is in flight.
    if (codePoints(code_) == kCodeLength) verify();
}

void SignInModel::send() {
    // The '@' test is the only check on the address; it is trimmed only after this test.
    if (!email_.contains(QLatin1Char('@')) || busy_) return;
    busy_ = true;
    Q_EMIT changed();
    const QString address = email_.trimmed();
    QPointer<SignInModel> weak(this);
    // The address is captured by value, so edits to the field during the request do not change
    // what sentEmail_ becomes.
    dependencies_.account->startEmail(address.toStdString(), [weak, address](std::optional<AccountError> failure) {
        if (!weak) return;
        if (failure) {
            // On failure codeSent_ keeps its old value, so the view stays on the step it showed.
            weak->error_ = QString::fromStdString(failure->message);
        } else {
            weak->sentEmail_ = address;
            weak->codeSent_ = true;
            weak->error_.reset();
        }
        weak->busy_ = false;
        Q_EMIT weak->changed();
    });
}

void SignInModel::verify() {
    if (codePoints(code_) != kCodeLength || busy_) return;
    busy_ = true;
    Q_EMIT changed();
    QPointer<SignInModel> weak(this);
    dependencies_.account->verifyEmail(sentEmail_.toStdString(), code_.toStdString(),
                                       [weak](std::optional<AccountError> failure) {
                                           if (!weak) return;
                                           if (failure) {
                                               weak->error_ = QString::fromStdString(failure->message);
                                               // Clearing the code makes canVerify false until six
                                               // new digits are entered.
                                               weak->code_.clear();
                                           }
                                           weak->busy_ = false;
                                           Q_EMIT weak->changed();
                                       });
}

void SignInModel::useDifferentEmail() {
    // sentEmail_ and busy_ are left as they are; the next send overwrites the address.
    codeSent_ = false;
    code_.clear();
    error_.reset();
    Q_EMIT changed();
}

void SignInModel::closeError() {
    if (!error_) return;
    error_.reset();
    Q_EMIT changed();
}

// MARK: texts

QString SignInModel::qrText() const {
    return link_ ? QStringLiteral("MIRROVA-LINK:") + QString::fromStdString(link_->code) : QString();
}

// The retry message stays until a later startLink succeeds; otherwise the caption shows the
// explanation.
QString SignInModel::qrCaption() const { return linkError_.value_or(kQrExplanation); }

QString SignInModel::sendTitle() const { return busy_ ? QStringLiteral("Sending\u2026") : QStringLiteral("Email me a code"); }

bool SignInModel::canSend() const { return !busy_ && email_.contains(QLatin1Char('@')); }

QString SignInModel::sentText() const { return QStringLiteral("We sent a 6-digit code to ") + sentEmail_ + QStringLiteral("."); }

QString SignInModel::verifyTitle() const { return busy_ ? QStringLiteral("Signing in\u2026") : QStringLiteral("Sign in"); }

bool SignInModel::canVerify() const { return !busy_ && codePoints(code_) == kCodeLength; }

}  // namespace brivel::ui
