/*
 * Mirrors the appearance's dark flag in dark_ and emits changed only when it flips, so the colour
 * getters re-read it. create is QML's singleton factory.
 */
#include "ui/theme/Palette.hpp"

#include <QQmlEngine>

#include "ui/UiContext.hpp"

namespace brivel::ui {

Palette::Palette(AppearancePtr appearance, QObject* parent) : QObject(parent), appearance_(std::move(appearance)) {
    if (!appearance_) return;
    dark_ = appearance_->dark();
    watch_ = appearance_->subscribe([this](bool dark) {
        if (dark == dark_) return;
        dark_ = dark;
        Q_EMIT changed();
    });
}

Palette* Palette::create(QQmlEngine*, QJSEngine*) {
    auto* palette = new Palette(uiContext().appearance);
    // Lets the QML engine delete the singleton it received.
    QQmlEngine::setObjectOwnership(palette, QQmlEngine::JavaScriptOwnership);
    return palette;
}

}  // namespace brivel::ui
