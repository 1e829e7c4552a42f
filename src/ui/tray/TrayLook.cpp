/*
 * Maps the tray's two symbols to the names of their installed theme icons. It also builds tray
 * icons whose engine draws the symbol and reports that name only when the theme has it.
 */
#include "ui/tray/TrayLook.hpp"

#include "ui/tray/SymbolIconEngine.hpp"

namespace brivel::ui {

const std::vector<std::pair<QString, QString>>& traySymbols() {
    static const std::vector<std::pair<QString, QString>> rows = {
        {QStringLiteral("rectangle.on.rectangle"), QStringLiteral("com.marbleway.brivel-idle-symbolic")},
        {QStringLiteral("rectangle.on.rectangle.circle.fill"), QStringLiteral("com.marbleway.brivel-live-symbolic")},
    };
    return rows;
}

QString themedIconName(const QString& symbol) {
    // A linear search over the rows; a symbol not in the table gives an empty name, and the engine
    // then reports no theme name.
    for (const auto& [name, themed] : traySymbols())
        if (name == symbol) return themed;
    return {};
}

SymbolTint trayTint(std::optional<RgbColor> foreground) {
    if (foreground) return SymbolTint{QColor(foreground->red, foreground->green, foreground->blue)};
    return SymbolTint{QColor(0xF5, 0xF5, 0xF5), QColor(0x15, 0x15, 0x15)};
}

QIcon trayIcon(const QString& symbol, const SymbolTint& tint) {
    // Named only when installed: hosts differ in whether they fall back to the pixels beside a
    // name they cannot find.
    QString name = themedIconName(symbol);
    if (!name.isEmpty() && !QIcon::hasThemeIcon(name)) name.clear();
    // The QIcon takes ownership of the engine.
    return QIcon(new SymbolIconEngine(symbol, tint, name));
}

}  // namespace brivel::ui
