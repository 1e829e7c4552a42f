// Writes the tray's symbols as symbolic theme icons (<name>.svg) into the folder it is given, for
// `cmake --install` to put where desktops look: a StatusNotifier host loads them by name and
// tints them for its panel. Run by the build.
#include <QFile>

#include <cstdio>

#include "ui/theme/Symbols.hpp"
#include "ui/tray/TrayLook.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: brivel-symbolic-icons FOLDER\n");
        return 2;
    }
    for (const auto& [symbol, name] : brivel::ui::traySymbols()) {
        const QByteArray svg = brivel::ui::Symbols::symbolicSvg(symbol);
        QFile file(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/") + name + QStringLiteral(".svg"));
        if (svg.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(svg) != svg.size()) {
            std::fprintf(stderr, "brivel-symbolic-icons: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
