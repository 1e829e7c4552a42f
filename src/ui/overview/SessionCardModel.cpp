/*
 * Keeps one session card's texts in step with the host's published session map. setKey picks the
 * pair id and forgets the previous key's snapshot. Every change to the map runs update(), which
 * looks the key up, keeps the last snapshot seen and derives title, detail and mode label from it.
 * It emits changed only when one of those or the presence differs. switchMode and end act on the
 * host by the same key.
 */
#include "ui/overview/SessionCardModel.hpp"

#include <QPointer>

#include <charconv>

#include "ui/UiContext.hpp"

namespace brivel::ui {

namespace {

// One decimal, always with a point: the rate reads the same whatever the desktop's locale.
std::string oneDecimal(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    // If to_chars fails the text falls back to "0.0"; 12.34 gives "12.3".
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("0.0");
}

}  // namespace

SessionCardModel::SessionCardModel(QObject* parent) : QObject(parent), host_(uiContext().host) {
    QPointer<SessionCardModel> self(this);
    watch_ = host_->sessions.subscribe([self](const auto&) {
        if (self) self->update();
    });
}

void SessionCardModel::setKey(const QString& key) {
    const std::string value = key.toStdString();
    if (value == key_) return;
    key_ = value;
    // Without this reset a new key that is not yet listed would show the old key's texts; instead
    // its texts stay empty and present false.
    snapshot_.reset();
    Q_EMIT keyChanged();
    update();
}

void SessionCardModel::update() {
    const auto& sessions = *host_->sessions;
    auto found = sessions.find(key_);
    const bool present = found != sessions.end();
    // A vanished session leaves snapshot_ as it was, so its texts stay while present turns false.
    if (present) snapshot_ = found->second;
    QString title, detail, modeLabel;
    if (snapshot_) {
        title = titleOf(*snapshot_);
        detail = detailOf(*snapshot_);
        modeLabel = modeLabelOf(*snapshot_);
    }
    // A snapshot that changes nothing shown, such as one with equal fps and rate, emits nothing.
    if (present == present_ && title == title_ && detail == detail_ && modeLabel == modeLabel_) return;
    present_ = present;
    title_ = title;
    detail_ = detail;
    modeLabel_ = modeLabel;
    Q_EMIT changed();
}

void SessionCardModel::switchMode() {
    auto found = host_->sessions->find(key_);
    if (found == host_->sessions->end()) return;
    // The current mode is read from the host, not from the card's texts; a session no longer
    // listed gets no request.
    const SessionMode other = found->second.mode == SessionMode::control ? SessionMode::view : SessionMode::control;
    host_->setSessionMode(key_, other);
}

void SessionCardModel::end() { host_->endSession(key_); }

QString SessionCardModel::titleOf(const SessionSnapshot& s) {
    // An extra display says so even under control: that is what the viewer is to its user.
    const char* what = s.isVirtual                      ? " is an extra display"
                       : s.mode == SessionMode::control ? " is controlling this Mac"
                                                        : " is watching this screen";
    return QString::fromStdString(s.viewerName + what);
}

QString SessionCardModel::detailOf(const SessionSnapshot& s) {
    if (!s.connected) return QStringLiteral("Reconnecting…");
    std::string text(label(s.transport));
    if (s.audio) text += " · sound on";
    // E.g. audio on, 60 fps, 12.34 Mbps gives the transport's label followed by " · sound on · 60
    // fps · 12.3 Mbps".
    text += " · " + std::to_string(s.fps) + " fps · " + oneDecimal(s.mbps) + " Mbps";
    return QString::fromStdString(text);
}

QString SessionCardModel::modeLabelOf(const SessionSnapshot& s) {
    return s.mode == SessionMode::control ? QStringLiteral("Switch to view only") : QStringLiteral("Allow control");
}

}  // namespace brivel::ui
