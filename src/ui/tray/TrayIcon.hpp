#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

#include "base/Published.hpp"
#include "ui/tray/TrayPanel.hpp"

namespace brivel::ui {

// The program's icon in the desktop's system tray. It shows whether viewers are connected and
// opens the menu panel under itself on a click. It is coloured for the tray's panel, not for the
// program's own look: the panel's colours are the desktop's. It is shown whether or not a tray exists: a tray
// that starts later takes it in. Reads the user interface's context; GUI thread only.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kLiveSymbol = "rectangle.on.rectangle.circle.fill";
    static constexpr const char* kIdleSymbol = "rectangle.on.rectangle";

    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    void show();
    // The symbol shown now: kLiveSymbol while the host has sessions.
    QString symbol() const { return symbol_; }
    QIcon icon() const { return icon_.icon(); }
    // Where the tray shows the icon on screen; empty while no tray has taken it.
    QRect geometry() const { return icon_.geometry(); }
    TrayPanel& panel() { return panel_; }

Q_SIGNALS:
    void symbolChanged();

private:
    void update();

    QSystemTrayIcon icon_;
    TrayPanel panel_;
    QString symbol_;
    Subscription sessions_;
    Subscription trayColors_;
};

}  // namespace brivel::ui
