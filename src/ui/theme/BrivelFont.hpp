#pragma once

#include <QString>
#include <QStringList>

namespace brivel::ui {

// The program's typeface, Plus Jakarta Sans, in its four weights.
namespace BrivelFont {

inline constexpr const char* family = "Plus Jakarta Sans";
// The four files, by name without their ".ttf", in the order they are registered.
QStringList names();
// Registers each weight found in `directory` for this process; a missing or unreadable file is
// skipped without a message. Returns the names that were registered.
QStringList registerFonts(const QString& directory = QStringLiteral(":/brivel/fonts"));

}  // namespace BrivelFont
}  // namespace brivel::ui
