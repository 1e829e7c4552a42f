#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickView>
#include <QRect>
#include <QSize>

#include <memory>

class QQmlEngine;

namespace brivel::ui {

// Where the panel goes: centred on the tray icon, below it when the icon sits in the upper half
// of its screen (a top panel) and above it otherwise, kept on that screen.
QPoint panelPosition(QRect icon, QSize panel, QRect screen);

// The tray's panel: a frameless window showing `MenuView` under the tray icon. A click on the
// icon opens it and a second one closes it; it also closes when it loses the focus. Its content
// is made afresh each time it opens. GUI thread only.
class TrayPanel : public QObject {
    Q_OBJECT

public:
    explicit TrayPanel(QObject* parent = nullptr);
    ~TrayPanel() override;

    // `icon`: the icon's place on screen; empty when the tray does not say (the pointer's
    // position stands in).
    void toggle(QRect icon);
    void open(QRect icon);
    void close();

    bool isOpen() const { return view_ != nullptr; }
    // The open panel's window, or null.
    QQuickView* view() const { return view_; }

    static constexpr const char* kTitle = "Mirrova menu";

Q_SIGNALS:
    void openChanged(bool open);

private:
    void place();

    std::unique_ptr<QQmlEngine> engine_;  // made on first open, kept for the type cache
    QPointer<QQuickView> view_;
    QRect icon_;
    bool wasActive_ = false;
};

}  // namespace brivel::ui
