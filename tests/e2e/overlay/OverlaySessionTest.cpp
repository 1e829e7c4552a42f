// A live session's overlay through the real host, whose main queue is Qt's GUI thread as in
// brivel-host: the border and the pill appear with the session, Stop ends it for the viewer, and
// both go with it.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LiveHost.hpp"
#include "LiveViewer.hpp"
#include "platform/Services.hpp"
#include "platform/linux/qt/QtMainQueue.hpp"
#include "support/desktop/ChangeWatch.hpp"
#include "support/qt/QtTest.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "ui/UiContext.hpp"
#include "ui/overlay/X11ControlOverlay.hpp"
#include "ui/theme/BrivelFont.hpp"

Q_IMPORT_QML_PLUGIN(Brivel_UiPlugin)

namespace brivel::e2e {
namespace {

using namespace std::chrono_literals;
using M = ControlMessage;

// The software scene graph, as the host program draws its overlays; before Qt starts.
const bool softwareScene = (setenv("QT_QUICK_BACKEND", "software", 0), true);

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> owned(Reply* reply) {
    return {reply, &std::free};
}

// The X server's view of a window: mapped, and where.
struct Placement {
    bool mapped = false;
    int x = 0, y = 0, width = 0, height = 0;
};

Placement placementOf(std::uint32_t window) {
    Placement placement;
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    auto attributes = owned(xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr));
    auto geometry = owned(xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr));
    auto origin = owned(xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, root, 0, 0), nullptr));
    if (attributes && geometry && origin) {
        placement = {attributes->map_state == XCB_MAP_STATE_VIEWABLE, origin->dst_x, origin->dst_y, geometry->width,
                     geometry->height};
    }
    xcb_disconnect(x);
    return placement;
}

// Several windows as one: mapped while all are, over their bounding rectangle.
Placement placementOf(const std::vector<std::uint32_t>& windows) {
    Placement all{!windows.empty()};
    int right = 0, bottom = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Placement one = placementOf(windows[i]);
        all.mapped = all.mapped && one.mapped;
        all.x = i ? std::min(all.x, one.x) : one.x;
        all.y = i ? std::min(all.y, one.y) : one.y;
        right = i ? std::max(right, one.x + one.width) : one.x + one.width;
        bottom = i ? std::max(bottom, one.y + one.height) : one.y + one.height;
    }
    all.width = right - all.x;
    all.height = bottom - all.y;
    return all;
}

// Checks again each time a window of the test X server is made, mapped, moved or let go, 20 s
// at most.
bool eventually(const std::function<bool()>& condition) { return test::ChangeWatch().windows().until(condition); }

class OverlaySessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        BRIVEL_REQUIRE_X();
        test::onGuiThread([this] {
            ui::BrivelFont::registerFonts();
            context_ = std::make_shared<ui::UiContext>();
            ui::setUiContext(context_);
        });
        host_ = std::make_unique<LiveHost>(QtMainQueue::create());
        // The host program's overlays, each one kept here too so the test finds its windows.
        host_->makeOverlay = [this]() -> ControlOverlayPtr {
            auto overlay = ui::X11ControlOverlay::create(std::shared_ptr<Displays>(displays()), mainQueue());
            std::lock_guard lock(mutex_);
            made_.push_back(overlay);
            return overlay;
        };
        const auto failure = host_->start();
        ASSERT_FALSE(failure) << *failure;
    }

    void TearDown() override {
        if (host_) {
            EXPECT_TRUE(host_->stop());
        }
        viewer_.reset();
        host_.reset();
        test::onGuiThread([] { ui::setUiContext(nullptr); });
    }

    std::shared_ptr<Displays> displays() {
        if (!displays_) {
            std::string error;
            displays_ = X11Displays::create(error);
        }
        return displays_;
    }
    QueuePtr mainQueue() {
        if (!main_) main_ = QtMainQueue::create();
        return main_;
    }

    // The windows of the overlay made first, as X window ids: the border's, and the pill's
    // (0 before it made them).
    std::pair<std::vector<std::uint32_t>, std::uint32_t> windows() {
        return test::onGuiThread([this] {
            std::pair<std::vector<std::uint32_t>, std::uint32_t> ids{{}, 0};
            std::lock_guard lock(mutex_);
            auto overlay = made_.empty() ? nullptr : made_.front().lock();
            if (!overlay || !overlay->pill()) return ids;
            for (auto* border : overlay->borders()) ids.first.push_back(std::uint32_t(border->winId()));
            ids.second = std::uint32_t(overlay->pill()->winId());
            return ids;
        });
    }
    // The Stop button's centre in root pixels.
    std::optional<std::pair<int, int>> stopButton() {
        return test::onGuiThread([this]() -> std::optional<std::pair<int, int>> {
            std::lock_guard lock(mutex_);
            auto overlay = made_.empty() ? nullptr : made_.front().lock();
            if (!overlay || !overlay->pill() || !overlay->pill()->view()) return std::nullopt;
            auto* stop = overlay->pill()->view()->findChild<QQuickItem*>(QStringLiteral("stop"));
            if (!stop) return std::nullopt;
            const QPointF centre = stop->mapToScene(QPointF(stop->width() / 2, stop->height() / 2));
            return std::pair{int(centre.x()), int(centre.y())};
        });
    }

    std::shared_ptr<ui::UiContext> context_;
    std::shared_ptr<X11Displays> displays_;
    QueuePtr main_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<ui::X11ControlOverlay>> made_;  // GUI thread
    std::unique_ptr<LiveHost> host_;
    std::unique_ptr<LiveViewer> viewer_;
};

TEST_F(OverlaySessionTest, ALiveSessionShowsItsOverlayAndStopEndsItOnTheMac) {
    const auto key = host_->viewerPairingKey();
    ASSERT_TRUE(key);
    viewer_ = std::make_unique<LiveViewer>(host_->viewer().deviceID, *key,
                                           M::Start{SessionMode::control, std::nullopt, TransportKind::lan, false});
    ASSERT_TRUE(host_->waitFor([](const HostState& s) { return s.lanReady && s.lanPort; }));
    const auto connected = viewer_->connect(tools::connectLan(viewer_->queue(), "127.0.0.1", *host_->state().lanPort));
    ASSERT_FALSE(connected) << *connected;
    ASSERT_TRUE(viewer_->waitFor([](const ViewerLog& log) { return !log.messages<M::ControlState>().empty(); }));

    // The border around the main monitor, the pill at the top of it.
    std::pair<std::vector<std::uint32_t>, std::uint32_t> ids;
    ASSERT_TRUE(eventually([&] { return (ids = windows()).second != 0; }));
    Placement pill;
    EXPECT_TRUE(eventually([&] {
        const auto border = placementOf(ids.first);
        pill = placementOf(ids.second);
        return border.mapped && border.x == 0 && border.y == 0 && border.width == 1920 && border.height == 1080 &&
               pill.mapped && pill.y == 10 && pill.height == 40;
    }));

    const auto stop = stopButton();
    ASSERT_TRUE(stop);
    const std::string click = "xdotool mousemove --sync " + std::to_string(pill.x + stop->first) + " " +
                              std::to_string(pill.y + stop->second) + " click 1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(click.c_str()), 0);

    ASSERT_TRUE(viewer_->waitFor([](const ViewerLog& log) { return !log.messages<M::Ended>().empty(); }));
    EXPECT_EQ(viewer_->log().messages<M::Ended>().front().reason, "Ended on the Mac");
    // The session is gone, and its overlay with it.
    EXPECT_TRUE(host_->waitFor([](const HostState& s) { return s.sessions.empty(); }));
    EXPECT_TRUE(eventually([&] {
        return std::none_of(ids.first.begin(), ids.first.end(), [](std::uint32_t id) { return placementOf(id).mapped; }) &&
               !placementOf(ids.second).mapped;
    }));
    EXPECT_TRUE(eventually([&] { return windows().second == 0; })) << "the host let its overlay go";
}

}  // namespace
}  // namespace brivel::e2e
