/*
 * Draws one live session's sign on an X11 desktop: four click-through border windows along a
 * monitor's edges and a capsule-shaped pill with Stop, all fed by one OverlayModel. The windows
 * are built on the first show and registered with the shared X11OverlayDesktop for window
 * properties and stacking. They are re-placed when the snapshot's display changes, when the slot
 * changes, when the pill's implicit size or the work area changes, and when the display layout
 * changes. OverlayWindow sizes its QML view and cuts the window's mask, a rounded ring for the
 * border and a capsule for the pill. Everything runs on the main queue.
 */
#include "ui/overlay/X11ControlOverlay.hpp"

#include <QGuiApplication>
#include <QPainterPath>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegion>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "base/Log.hpp"
#include "ui/overlay/OverlayGeometry.hpp"
#include "ui/overlay/X11OverlayDesktop.hpp"

namespace brivel::ui {

namespace {

// The outer corner radius of the border's ring mask; the inner radius shrinks by the ring width.
constexpr double kCornerRadius = 10;

// Root pixels to Qt's device-independent pixels: a screen's top-left corner is the same in
// both, its size divided by its device pixel ratio.
QRect toLogical(const Rect& native) {
    const QRect rect(int(native.x), int(native.y), int(native.width), int(native.height));
    for (QScreen* screen : QGuiApplication::screens()) {
        const qreal ratio = screen->devicePixelRatio();
        const QRect logical = screen->geometry();
        // Screens at ratio 1 are skipped. A scaled screen claims the rectangle when its native
        // extent, which starts at the same top-left and is its logical size times the ratio, holds
        // the rectangle's top-left. For a screen at logical (1920,0) sized 1280x720 with ratio 2,
        // native (2000,100) maps to (1960,50).
        if (ratio == 1 || !QRect(logical.topLeft(), logical.size() * ratio).contains(rect.topLeft())) continue;
        return {logical.topLeft() + (rect.topLeft() - logical.topLeft()) / ratio, rect.size() / ratio};
    }
    // When no scaled screen claims the rectangle, native and logical pixels are taken as equal.
    return rect;
}

// The curved path is approximated by a polygon; the winding fill keeps the rounded rectangle
// solid.
QRegion regionOf(const QPainterPath& path) { return QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill); }

}  // namespace

// ---- OverlayWindow

OverlayWindow::OverlayWindow(bool border, bool translucent) : border_(border) {
    // Bypassing the window manager makes these windows override-redirect, so X11OverlayDesktop and
    // this file handle their placement and stacking.
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint;
    // Only the border passes input through. The pill keeps its input so Stop can be clicked,
    // within the capsule its mask leaves.
    if (border) flags |= Qt::WindowTransparentForInput;
    setFlags(flags);
    setTitle(QStringLiteral("Mirrova"));
    if (translucent) {
        QSurfaceFormat surface = format();
        // An 8-bit alpha channel lets the compositor blend the transparent background with the
        // desktop.
        surface.setAlphaBufferSize(8);
        setFormat(surface);
        setColor(Qt::transparent);
    } else {
        // Without a compositor the window's background is black, which matches overDesktop's blend
        // over black.
        setColor(Qt::black);
    }
}

void OverlayWindow::setView(QQuickItem* view) {
    view_ = view;
    // The content item is both the visual parent and the QObject parent, so the view is destroyed
    // with the window.
    view->setParentItem(contentItem());
    view->setParent(contentItem());
    layout();
    if (border_) {
        // The ring follows the line while it animates.
        const QMetaObject* meta = view->metaObject();
        const int property = meta->indexOfProperty("shapeWidth");
        // A view without shapeWidth reads as 0 in reshape, which gives a 1-pixel ring that changes
        // only with size.
        if (property >= 0)
            connect(view, meta->property(property).notifySignal(), this,
                    metaObject()->method(metaObject()->indexOfSlot("reshape()")));
    }
    // Resetting the cached width makes reshape rebuild the mask, since reshape returns early when
    // the ring width is unchanged.
    ringWidth_ = -1;
    reshape();
}

void OverlayWindow::setFrame(const QRect& frame) {
    if (frame == frame_) return;
    frame_ = frame;
    layout();
    // The bounds changed, so the mask must be rebuilt even at the same ring width.
    ringWidth_ = -1;
    reshape();
}

void OverlayWindow::resizeEvent(QResizeEvent* event) {
    QQuickWindow::resizeEvent(event);
    layout();
    // Same reason: a new size needs a new mask.
    ringWidth_ = -1;
    reshape();
}

// With a null frame the view fills the window. A set frame can reach past the window: a top
// strip's frame is the whole monitor.
QRect OverlayWindow::drawn() const { return frame_.isNull() ? QRect(QPoint(0, 0), size()) : frame_; }

void OverlayWindow::layout() {
    if (!view_) return;
    const QRect drawn = this->drawn();
    view_->setPosition(drawn.topLeft());
    view_->setSize(drawn.size());
}

void OverlayWindow::reshape() {
    const QRectF bounds = drawn();
    if (bounds.isEmpty() || size().isEmpty()) return;
    if (!border_) {
        QPainterPath capsule;
        // A radius of half the height gives semicircular ends.
        capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        setMask(regionOf(capsule));
        return;
    }
    const double shape = view_ ? view_->property("shapeWidth").toDouble() : 0;
    // Rounded up to whole pixels and at least 1, so a shape width of 4.2 gives a 5-pixel ring.
    // Animation frames within the same pixel then leave the mask alone.
    const int ring = std::max(1, int(std::ceil(shape)));
    if (ring == ringWidth_) return;
    ringWidth_ = ring;
    QPainterPath outer, inner;
    outer.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
    // The inner corners follow the outer ones at the ring's inset: a 4-pixel ring gives an inner
    // radius of 6, and from a 10-pixel ring on they are square.
    const double innerRadius = std::max(0.0, kCornerRadius - ring);
    inner.addRoundedRect(bounds.adjusted(ring, ring, -ring, -ring), innerRadius, innerRadius);
    // The ring is cut from the monitor-sized frame and then clipped to this strip's own window
    // rectangle, so each strip keeps only its part of the ring.
    setMask((regionOf(outer) - regionOf(inner)) & QRegion(0, 0, width(), height()));
}

// ---- X11ControlOverlay

std::shared_ptr<X11ControlOverlay> X11ControlOverlay::create(std::shared_ptr<Displays> displays, QueuePtr main) {
    // Plain new, because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<X11ControlOverlay> overlay(
        new X11ControlOverlay(std::move(displays), std::move(main), X11OverlayDesktop::shared()));
    // Held weakly, so the model's callback, which this overlay owns, does not keep the overlay
    // alive.
    std::weak_ptr<X11ControlOverlay> weak = overlay;
    // Later, from the main queue: Stop ends the session, whose end drops this overlay and its
    // windows, which must not happen inside the click's own handling.
    overlay->model_->onStop = [weak, main = overlay->main_] {
        main->async([weak] {
            auto self = weak.lock();
            // Checked again when it runs, since the overlay may be gone or onStop cleared between
            // the click and the dispatch.
            if (self && self->onStop) self->onStop();
        });
    };
    return overlay;
}

X11ControlOverlay::X11ControlOverlay(std::shared_ptr<Displays> displays, QueuePtr main,
                                     std::shared_ptr<X11OverlayDesktop> desktop)
    : displays_(std::move(displays)), main_(std::move(main)), desktop_(std::move(desktop)),
      model_(std::make_unique<OverlayModel>(desktop_ && desktop_->compositing())) {}

X11ControlOverlay::~X11ControlOverlay() {
    // Unsubscribes before the windows go, so no layout callback is queued against a half-destroyed
    // overlay.
    if (observer_) displays_->removeObserver(*observer_);
    if (desktop_) {
        // The desktop lists these windows for restacking, so they are released from that list
        // before the members destroy them.
        for (const auto& border : borders_)
            if (border) desktop_->release(*border);
        if (pill_) desktop_->release(*pill_);
    }
}

std::vector<OverlayWindow*> X11ControlOverlay::borders() const {
    std::vector<OverlayWindow*> windows;
    for (const auto& border : borders_)
        if (border) windows.push_back(border.get());
    return windows;
}

std::unique_ptr<OverlayWindow> X11ControlOverlay::makeWindow(bool border, const char* view) {
    auto window = std::make_unique<OverlayWindow>(border, model_->translucent());
    // Built through the desktop's shared engine. The initial overlay property hands the view this
    // session's model.
    QQmlComponent component(&desktop_->engine(), QUrl(QString::fromLatin1(view)));
    QObject* made = component.createWithInitialProperties({{QStringLiteral("overlay"), QVariant::fromValue(model_.get())}});
    if (auto* item = qobject_cast<QQuickItem*>(made))
        window->setView(item);
    else {
        // A root that is not a QQuickItem cannot be placed, so it is deleted. The window is still
        // made, but empty.
        delete made;
        log::error(std::string("Overlay view ") + view + " did not load: " + component.errorString().toStdString());
    }
    // create() gives the window its X id, so prepare can set properties on it before it is ever
    // mapped.
    window->create();
    desktop_->prepare(*window);
    // The second argument marks the pill, which restack raises above the borders.
    desktop_->keepOnTop(*window, !border);
    return window;
}

void X11ControlOverlay::build() {
    // Four borders, then one pill. The border order top, bottom, left, right matches the strips
    // from borderEdges.
    for (auto& border : borders_) border = makeWindow(true, "qrc:/Brivel/Ui/BorderView.qml");
    pill_ = makeWindow(false, "qrc:/Brivel/Ui/PillView.qml");
    std::weak_ptr<X11ControlOverlay> weak = weak_from_this();
    // Held weakly, so connections owned by the pill hold no reference to the overlay.
    auto again = [weak] {
        if (auto self = weak.lock()) self->placePill();
    };
    if (auto* view = pill_->view()) {
        QObject::connect(view, &QQuickItem::implicitWidthChanged, pill_.get(), again);
        QObject::connect(view, &QQuickItem::implicitHeightChanged, pill_.get(), again);
    }
    // With pill_ as the context object, these connections go away when the pill is destroyed.
    QObject::connect(desktop_.get(), &X11OverlayDesktop::workAreaChanged, pill_.get(), again);
    // Layout changes arrive on the main queue; they drop the cached monitor list and refit a shown
    // overlay.
    observer_ = displays_->observeChanges(main_, [weak] {
        if (auto self = weak.lock()) self->layoutChanged();
    });
}

const std::vector<DisplayDescription>& X11ControlOverlay::monitors() {
    // Listed once and cached until layoutChanged clears it.
    if (!monitors_) monitors_ = displays_->list();
    return *monitors_;
}

void X11ControlOverlay::show(const SessionSnapshot& snapshot) {
    const auto& previous = model_->snapshot();
    // The border moves only on the first snapshot after a hide, or when the display or its being
    // virtual changes. Other updates only re-place the pill, whose size may follow the new texts.
    const bool refit = !displayID_ || snapshot.displayID != *displayID_ || !previous ||
                       previous->isVirtual != snapshot.isVirtual;
    // The model is updated even without a desktop, so its texts still follow the session.
    model_->setSnapshot(snapshot);
    if (!desktop_) return;  // the X server went away before the first session
    // pill_ serves as the flag that the windows were built.
    if (!pill_) build();
    // Set before fitBorder and placePill, which both hide their windows while it is false.
    shown_ = true;
    if (refit) {
        displayID_ = snapshot.displayID;
        fitBorder();
    }
    placePill();
}

void X11ControlOverlay::setSlot(int slot) {
    if (slot == slot_) return;
    slot_ = slot;
    placePill();
}

void X11ControlOverlay::hide() {
    shown_ = false;
    // Clearing the display makes the next show refit the border.
    displayID_.reset();
    for (const auto& border : borders_)
        if (border) border->hide();
    if (pill_) pill_->hide();
}

void X11ControlOverlay::fitBorder() {
    if (!pill_) return;
    // Without a display id, 0 is looked up, and the main display is used unless some monitor has
    // id 0.
    const auto monitor = overlay::borderMonitor(monitors(), displayID_.value_or(0));
    const auto& snapshot = model_->snapshot();
    // An extra virtual display is not in front of the user: it gets no border.
    if (!monitor || !shown_ || (snapshot && snapshot->isVirtual)) {
        for (const auto& border : borders_) border->hide();
        return;
    }
    // Converted first, so the strips are cut in logical pixels from the monitor's logical
    // rectangle.
    const QRect frame = toLogical(monitor->bounds);
    const auto edges = overlay::borderEdges(
        Rect{double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())});
    for (std::size_t i = 0; i < borders_.size(); ++i) {
        OverlayWindow& border = *borders_[i];
        const QRect edge(int(edges[i].x), int(edges[i].y), int(edges[i].width), int(edges[i].height));
        // The side strips are empty when the monitor is no taller than the top and bottom strips
        // together.
        if (edge.isEmpty()) {
            border.hide();
            continue;
        }
        // The frame comes before the geometry, so the resize's reshape already uses it. For a
        // 1920x1080 monitor at the origin, the bottom strip at (0,1048) gets frame (0,-1048), and
        // its window shows the view's bottom 32 rows.
        border.setFrame(frame.translated(-edge.topLeft()));
        border.setGeometry(edge);
        if (!border.isVisible()) border.show();
    }
    // Called after mapping so newly shown strips are put under the pill and above other windows;
    // restack does nothing when that order already holds.
    desktop_->restack();
}

void X11ControlOverlay::placePill() {
    if (!pill_ || !pill_->view()) return;
    const auto& snapshot = model_->snapshot();
    // After a hide displayID_ is empty, so the snapshot's display is used.
    const std::uint32_t display = displayID_.value_or(snapshot ? snapshot->displayID : 0);
    const auto monitor = overlay::pillMonitor(monitors(), display, snapshot && snapshot->isVirtual);
    if (!monitor || !shown_) {
        pill_->hide();
        return;
    }
    // Clipped in root pixels before conversion, since the work area comes from the root window's
    // property.
    const QRect frame = toLogical(overlay::visibleFrame(monitor->bounds, desktop_->workArea()));
    // Rounded up so the window never cuts off the view's content.
    const double width = std::ceil(pill_->view()->implicitWidth()), height = std::ceil(pill_->view()->implicitHeight());
    const Point origin = overlay::pillOrigin(Rect{double(frame.x()), double(frame.y()), double(frame.width()),
                                                  double(frame.height())},
                                             width, height, slot_);
    const QRect geometry(int(origin.x), int(origin.y), int(width), int(height));
    // Set only on change, to avoid a resize and reshape on every call.
    if (pill_->geometry() != geometry) pill_->setGeometry(geometry);
    if (!pill_->isVisible()) pill_->show();
    desktop_->restack();
}

void X11ControlOverlay::layoutChanged() {
    // The cache is dropped even while hidden, so the next show reads the new layout.
    monitors_.reset();
    if (!shown_) return;
    fitBorder();
    placePill();
}

std::function<ControlOverlayPtr()> x11ControlOverlays(std::shared_ptr<Displays> displays, QueuePtr main) {
    // An empty function, rather than a factory that returns null, marks that no overlays can be
    // made.
    if (!displays || !qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    return [displays = std::move(displays), main = std::move(main)]() -> ControlOverlayPtr {
        // Each call makes a separate overlay; overlays share only the desktop from
        // X11OverlayDesktop::shared.
        return X11ControlOverlay::create(displays, main);
    };
}

}  // namespace brivel::ui
