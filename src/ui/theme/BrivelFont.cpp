/*
 * Lists the four font files by name and registers, for this process, those found in a directory,
 * reporting which ones were added.
 */
#include "ui/theme/BrivelFont.hpp"

#include <QFile>
#include <QFontDatabase>

namespace brivel::ui::BrivelFont {

QStringList names() {
    return {QStringLiteral("PlusJakartaSans-Regular"), QStringLiteral("PlusJakartaSans-Medium"),
            QStringLiteral("PlusJakartaSans-SemiBold"), QStringLiteral("PlusJakartaSans-Bold")};
}

QStringList registerFonts(const QString& directory) {
    QStringList registered;
    for (const auto& name : names()) {
        const QString path = directory + QLatin1Char('/') + name + QStringLiteral(".ttf");
        if (!QFile::exists(path)) continue;
        // A result of -1 means the file could not be loaded; that name is left out of the result.
        if (QFontDatabase::addApplicationFont(path) >= 0) registered << name;
    }
    return registered;
}

}  // namespace brivel::ui::BrivelFont
