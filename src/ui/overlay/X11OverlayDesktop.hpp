#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <memory>
#include <optional>
#include <vector>

#include "platform/Displays.hpp"

class QQmlEngine;
class QSocketNotifier;
struct xcb_connection_t;

namespace brivel::ui {

// What every session's overlay windows share on the X server of Qt's xcb platform: the QML
// engine that draws them, whether a compositor lets them be translucent, the window manager's
// work area, and the stacking that keeps them above every other window. Override-redirect
// windows have no window manager to keep them on top, so a connection of its own watches the
// root window's children and raises the overlays again whenever another window comes above
// them. Main queue only.
class X11OverlayDesktop : public QObject {
    Q_OBJECT

public:
    // The one of the process while any overlay holds it; none without an X display.
    static std::shared_ptr<X11OverlayDesktop> shared();
    ~X11OverlayDesktop() override;

    QQmlEngine& engine() { return *engine_; }
    // A compositing manager owns the screen's _NET_WM_CM_S selection and an ARGB visual exists.
    bool compositing();
    // _NET_WORKAREA of the current desktop; none without a window manager that sets it.
    std::optional<Rect> workArea();

    // Gives a created, not yet shown overlay window the properties that keep it out of task bars
    // and switchers, above other windows and on every desktop.
    void prepare(QWindow& window);
    // Windows kept above the others while shown: the pills above the borders.
    void keepOnTop(QWindow& window, bool pill);
    void release(QWindow& window);
    // Raises the overlays if any other window lies above one of them.
    void restack();

Q_SIGNALS:
    // The window manager changed its work area: pills move.
    void workAreaChanged();

private:
    X11OverlayDesktop(xcb_connection_t* qt, xcb_connection_t* watch, int screen);
    void readEvents();
    void scheduleRestack();
    std::uint32_t atom(const char* name);

    xcb_connection_t* qt_;     // Qt's own: properties go in order with its requests
    xcb_connection_t* watch_;  // ours: root window events, read on the main queue
    std::uint32_t root_ = 0;
    int screen_ = 0;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct Kept {
        QPointer<QWindow> window;
        bool pill = false;
    };
    std::vector<Kept> kept_;
    bool restackPending_ = false;
    std::uint32_t workAreaAtom_ = 0, currentDesktopAtom_ = 0;
};

}  // namespace brivel::ui
