/*
 * Keeps the tray icon in step with the host's sessions and the tray's colours. Each change reruns
 * update, which picks the live or idle symbol, rebuilds the icon with the current tint, and
 * signals only when the symbol changed.
 */
#include "ui/tray/TrayIcon.hpp"

#include <QPointer>

#include "ui/UiContext.hpp"
#include "ui/tray/TrayLook.hpp"

namespace brivel::ui {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
    const UiContext& context = uiContext();
    // The subscriptions may call back after this object is gone, and the QPointer turns such late
    // calls into no-ops.
    QPointer<TrayIcon> self(this);
    sessions_ = context.host->sessions.subscribe([self](const auto&) {
        if (self) self->update();
    });
    // Without tray colour tracking, only session changes trigger updates.
    if (context.trayColors)
        trayColors_ = context.trayColors->subscribe([self](const auto&) {
            if (self) self->update();
        });
    icon_.setToolTip(QStringLiteral("Mirrova"));
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Every click toggles: a quick second one comes as the second half of a double click.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            panel_.toggle(icon_.geometry());
    });
    update();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::show() { icon_.show(); }

void TrayIcon::update() {
    const QString symbol = uiContext().host->sessions->empty() ? kIdleSymbol : kLiveSymbol;
    const bool changed = symbol != symbol_;
    symbol_ = symbol;
    const auto& trayColors = uiContext().trayColors;
    // The icon is rebuilt on every call, even when the symbol is unchanged, because only the
    // colours may have changed.
    icon_.setIcon(trayIcon(symbol_, trayTint(trayColors ? trayColors->foreground() : std::nullopt)));
    if (changed) Q_EMIT symbolChanged();
}

}  // namespace brivel::ui
