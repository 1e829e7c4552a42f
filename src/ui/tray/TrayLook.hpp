#pragma once

#include <QIcon>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "platform/TrayColors.hpp"
#include "ui/theme/Symbols.hpp"

namespace brivel::ui {

// The tray's symbols, each with the name of the symbolic icon installed for it (without ".svg").
const std::vector<std::pair<QString, QString>>& traySymbols();
// The installed icon's name for one of the tray's symbols; empty for any other symbol.
QString themedIconName(const QString& symbol);

// The tray icon's colours: the tray's own foreground where it names one (the symbol then shows
// like the tray's own), otherwise a light symbol with a dark rim, which reads on a light panel
// and on a dark one.
SymbolTint trayTint(std::optional<RgbColor> foreground);

// The tray icon for `symbol`: drawn with `tint`, and named by its symbolic icon where the desktop
// finds that installed.
QIcon trayIcon(const QString& symbol, const SymbolTint& tint);

}  // namespace brivel::ui
