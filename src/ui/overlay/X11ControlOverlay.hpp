#pragma once

#include <QQuickWindow>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Queue.hpp"
#include "host/ControlOverlay.hpp"
#include "platform/Displays.hpp"
#include "ui/overlay/OverlayModel.hpp"

class QQuickItem;

namespace brivel::ui {

class X11OverlayDesktop;

// A window of the overlay: override-redirect, frameless, never focused, and shaped.
class OverlayWindow : public QQuickWindow {
    Q_OBJECT

public:
    // The border takes no input at all; the pill takes clicks within its capsule.
    OverlayWindow(bool border, bool translucent);
    // The view drawn in the window, whose size follows the window's unless a frame is set.
    void setView(QQuickItem* view);
    QQuickItem* view() const { return view_; }
    // Where the whole monitor lies in the window's coordinates, for a border window that covers
    // only a strip of it: the view covers the monitor, so the window shows the strip's part of
    // the picture, and the ring is cut from the monitor's rectangle. A null rectangle: the window.
    void setFrame(const QRect& frame);

public Q_SLOTS:
    // The bounding shape after a change of size or of the border's line: the border's ring of
    // the line's width (and its glow's, when composited), or the pill's capsule.
    void reshape();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect drawn() const;
    void layout();

    const bool border_;
    QQuickItem* view_ = nullptr;
    QRect frame_;
    int ringWidth_ = -1;
};

// The on-screen sign of one live session on an X11 desktop: an accent border around the monitor
// the viewer sees, click-through, and a pill near the top of the visible frame with Stop.
// Main queue only.
class X11ControlOverlay final : public ControlOverlay, public std::enable_shared_from_this<X11ControlOverlay> {
public:
    // Runs on `main` (Qt's GUI thread): layout changes of `displays` are heard there.
    static std::shared_ptr<X11ControlOverlay> create(std::shared_ptr<Displays> displays, QueuePtr main);
    ~X11ControlOverlay() override;

    void show(const SessionSnapshot& snapshot) override;
    int slot() const override { return slot_; }
    void setSlot(int slot) override;
    void hide() override;

    // The model the windows draw, and the windows once the first show made them: the border's
    // four along the monitor's edges (top, bottom, left, right), and the pill.
    OverlayModel& model() { return *model_; }
    std::vector<OverlayWindow*> borders() const;
    OverlayWindow* pill() const { return pill_.get(); }

private:
    X11ControlOverlay(std::shared_ptr<Displays> displays, QueuePtr main, std::shared_ptr<X11OverlayDesktop> desktop);
    void build();
    std::unique_ptr<OverlayWindow> makeWindow(bool border, const char* view);
    const std::vector<DisplayDescription>& monitors();
    void fitBorder();
    void placePill();
    void layoutChanged();

    const std::shared_ptr<Displays> displays_;
    const QueuePtr main_;
    const std::shared_ptr<X11OverlayDesktop> desktop_;  // outlives the windows drawn in its engine
    std::unique_ptr<OverlayModel> model_;
    // Four windows the depth of the ring rather than one as large as the monitor: each window
    // keeps a backing store of its own size, even where its shape lets nothing show.
    std::array<std::unique_ptr<OverlayWindow>, 4> borders_;
    std::unique_ptr<OverlayWindow> pill_;
    std::optional<std::uint32_t> displayID_;
    int slot_ = 0;
    bool shown_ = false;
    std::optional<std::vector<DisplayDescription>> monitors_;  // until the layout changes
    std::optional<Displays::ObserverID> observer_;
};

// What brivel-host gives the host controller to make each session's overlay: none where Qt has
// no X display (the host then shows no overlays).
std::function<ControlOverlayPtr()> x11ControlOverlays(std::shared_ptr<Displays> displays, QueuePtr main);

}  // namespace brivel::ui
