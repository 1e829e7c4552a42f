#include "session/CursorReporter.hpp"

#include <cmath>

#include "session/Png.hpp"

namespace brivel {

namespace {

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

std::optional<DisplayDescription> findDisplay(const std::vector<DisplayDescription>& list, std::uint32_t id) {
    for (const auto& display : list)
        if (display.id == id) return display;
    return std::nullopt;
}

}  // namespace

CursorReporter::CursorReporter(std::shared_ptr<CursorSource> source, Session session)
    : source_(std::move(source)), session_(std::move(session)) {}

void CursorReporter::tick() {
    ++ticks_;
    sendPosition();
    if (ticks_ % kImageEvery == 0) sendImage();
}

void CursorReporter::sendPosition() {
    if (session_.paused()) return;
    const auto point = source_->pointerLocation();
    if (!point) return;
    // The movement test comes first: a pointer that did not move is not reported whatever the
    // display.
    if (lastPosition_ && distance(*lastPosition_, *point) < kLeastMove) return;
    const auto display = capturedDisplay();
    if (!display || display->bounds.isEmpty()) return;
    const Rect& bounds = display->bounds;
    if (point->x < bounds.x - kEdgeMargin || point->x >= bounds.maxX() + kEdgeMargin ||
        point->y < bounds.y - kEdgeMargin || point->y >= bounds.maxY() + kEdgeMargin)
        return;
    // The reference moves even when the report is an echo and stays unsent.
    lastPosition_ = point;
    if (isEcho(*point)) return;
    session_.send(ControlMessage{ControlMessage::CursorPosition{(point->x - bounds.x) / bounds.width,
                                                                (point->y - bounds.y) / bounds.height}});
}

// A position the viewer's own recent move put there. Not only the last move counts: the desktop
// applies an injected event a moment after it was posted, so a position read meanwhile is still
// an earlier move's.
bool CursorReporter::isEcho(const Point& point) const {
    const double now = session_.now();
    for (const auto& injected : session_.injected())
        if (now - injected.time < kEchoSeconds && distance(injected.location, point) < kEchoDistance) return true;
    return false;
}

std::optional<DisplayDescription> CursorReporter::capturedDisplay() const {
    return findDisplay(session_.displays(), session_.displayID());
}

int CursorReporter::capturedScale() const {
    const auto display = capturedDisplay();
    return display && display->scale > 1 ? display->scale : 1;
}

void CursorReporter::sendImage() {
    if (session_.paused()) return;
    // Read before the image: a change that lands while it is read shows up at the next check.
    const ReadMark mark{source_->changeCount(), capturedScale()};
    if (lastImage_ && readAt_ == mark) return;
    const auto bitmap = source_->currentImage();
    if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0) return;
    auto png = png::encodeRGBA(bitmap->width, bitmap->height, bitmap->rgba);
    if (!png) return;
    readAt_ = mark;
    // Odd pixel sizes give half points, kept as they are: rounding would squeeze the PNG out of
    // its exact scale or move the hot spot off the pixel it names.
    const double scale = mark.scale;
    CursorImage image{std::move(*png), bitmap->hotX / scale, bitmap->hotY / scale, bitmap->width / scale,
                      bitmap->height / scale};
    if (lastImage_ && *lastImage_ == image) return;
    lastImage_ = image;
    session_.send(ControlMessage{ControlMessage::Cursor{std::move(image)}});
}

void CursorReporter::forgetPosition() { lastPosition_.reset(); }

void CursorReporter::forgetAll() {
    lastPosition_.reset();
    lastImage_.reset();
}

}  // namespace brivel
