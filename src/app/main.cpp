// The host: the real Linux services wired into the host controller on Qt's event loop, with
// its tray icon and window, running until the menu's Quit, SIGINT, SIGTERM or SIGHUP.
#include <malloc.h>
#include <pthread.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <time.h>

#include "account/AccountStore.hpp"
#include "account/CurlHttpTransport.hpp"
#include "base/Log.hpp"
#include "base/Queue.hpp"
#include "host/HostController.hpp"
#include "host/LinuxHost.hpp"
#include "host/OpenFileLimit.hpp"
#include "host/crash/CrashReporting.hpp"
#include "platform/linux/instance/SingleInstance.hpp"
#include "platform/linux/portal/PortalAppearance.hpp"
#include "platform/linux/qt/QtApplication.hpp"
#include "platform/linux/qt/QtMainQueue.hpp"
#include "platform/linux/qtclipboard/QtPasteboard.hpp"
#include "platform/linux/secret/SecretKeychain.hpp"
#include "platform/linux/xtray/X11TrayColors.hpp"
#include "ui/UiContext.hpp"
#include "ui/overlay/X11ControlOverlay.hpp"
#include "ui/theme/BrivelFont.hpp"
#include "ui/tray/LaunchRule.hpp"
#include "ui/tray/TrayIcon.hpp"
#include "ui/window/MainWindowScene.hpp"
#include "ui/window/SceneGraph.hpp"

Q_IMPORT_QML_PLUGIN(Brivel_UiPlugin)

namespace brivel {
namespace {

constexpr const char* kUsage = R"(Usage: brivel-host [--usbmuxd PATH]

  --usbmuxd PATH   the usbmuxd socket to watch for USB viewers (default /var/run/usbmuxd)
)";

// What the command line asks for; nothing when it is not understood.
std::optional<LinuxHostOptions> parse(int argc, char** argv) {
    LinuxHostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--usbmuxd" && i + 1 < argc)
            options.usbmuxdSocket = argv[++i];
        else
            return std::nullopt;
    }
    return options;
}

// BRIVEL_REPORT_FIRST_FRAME (for the benchmarks): when the window first shows a frame, by the
// monotonic clock, so that the time from the process's start can be taken outside.
void reportFirstFrame(QQuickWindow& window) {
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [once] {
        QObject::disconnect(*once);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "brivel-host: first frame swapped at monotonic %lld ns\n",
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    });
}

// Whether the program was started with the signal ignored, as nohup starts it with SIGHUP.
bool ignoredAtStart(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

int run(const LinuxHostOptions& options) {
    // Blocked before any thread exists, so every thread leaves them to the sigwait below. A
    // blocked signal is kept even where it is ignored, so SIGHUP (the terminal closed) joins only
    // when it was not ignored at start: under nohup the host outlives its terminal. SIGINT
    // stays, although a shell starts its background jobs with it ignored: the scripts stop their
    // host with it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (!ignoredAtStart(SIGHUP)) sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // One program per user: a second start brings the running one's window forward and leaves.
    const auto place = SingleInstance::defaultPlace();
    SingleInstance::Claim instance;
    if (place) instance = SingleInstance::claim(*place);
    if (instance.otherRunning) {
        // Said, so that a start that seems to do nothing (the window may be on another desktop, or
        // there is none on the offscreen platform) does not look like a failure.
        if (SingleInstance::askToShow(*place, 10)) {
            std::fputs("brivel-host: Mirrova is already running; it was asked to show its window\n", stderr);
            return 0;
        }
        std::fputs("brivel-host: Mirrova is already running but did not answer\n", stderr);
        return 1;
    }
    if (!instance.instance)
        log::info("Running without the one-instance guard: " +
                  (place ? instance.problem : std::string("no runtime folder")));

    // The main queue is Qt's GUI thread, this one: the clipboard lives there, and so do the
    // windows. Everything below is made and let go on it.
    QtApplication qt;
    log::info(ui::applySceneGraph({qEnvironmentVariable("QT_QUICK_BACKEND").toStdString(),
                                   qEnvironmentVariableIsSet("LIBGL_ALWAYS_SOFTWARE"), qt.directRendering}));
    ui::BrivelFont::registerFonts();
    const auto main = QtMainQueue::create("brivel.main");
    // Before the controller, so that a crash while it starts is recorded too; the hang watch
    // begins only when the loop below first runs the main queue, as a slow keychain read on the
    // way there is no hang.
    CrashReporting::Options crashOptions;
    crashOptions.dsn = BRIVEL_CRASH_DSN;
    crashOptions.mainQueue = main;
    auto crashReporting = CrashReporting::start(crashOptions);
    HostControllerPtr controller;
    const auto keychain = std::make_shared<SecretKeychain>();
    AccountStorePtr store =
        AccountStore::create({main, keychain, nullptr, std::make_shared<CurlHttpTransport>()});
    auto dependencies = linuxHostDependencies(main, store, options);
    const auto permissions = dependencies.permissions;
    // A desktop that lacks a piece still serves viewers with what it has.
    for (const auto& missing : addLinuxDesktop(dependencies)) log::info(missing);
    const auto displays = dependencies.session.displays;
    // Without a display (the offscreen platform) there is no clipboard to share.
    dependencies.session.pasteboard = QtPasteboard::create();
    if (dependencies.session.pasteboard)
        if (auto missing = QtPasteboard::missingImageReaders()) log::info(*missing);
    // Each live session's border and pill, where there is a screen to show them on.
    dependencies.makeOverlay = ui::x11ControlOverlays(dependencies.session.displays, main);
    controller = HostController::create(std::move(dependencies));
    controller->start();
    log::info("Host " + controller->hostName() + " (" + controller->hostID() + ") started");

    auto engine = std::make_unique<QQmlApplicationEngine>();
    auto window = std::make_unique<ui::MainWindowScene>(*engine);
    auto context = std::make_shared<ui::UiContext>();
    context->mainQueue = main;
    context->host = controller;
    context->account = store;
    context->appearance = PortalAppearance::create();
    if (qt.onDisplay) {
        std::string problem;
        context->trayColors = X11TrayColors::create(problem);
        if (!context->trayColors) log::info("The system tray's colours are not known: " + problem);
    }
    // The offscreen platform (no display) shows nobody a window: a second start asks in vain there,
    // and a sign-in view nobody sees would poll the account server for ever.
    context->openMainWindow = [window = window.get(), onDisplay = qt.onDisplay] {
        if (onDisplay) window->open();
    };
    context->openUrl = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    // Quit ends the process where it stands: viewers see their links close, and no session is
    // ended on the way out (nothing is torn down, no destructor runs). Only the keychain writes
    // already queued, such as a sign-out just before, are let finish, and the extra displays go:
    // the X server would keep them after the process.
    context->quit = [keychain, displays] {
        log::info("Quit");
        if (displays) displays->removeVirtualDisplays();
        keychain->finishWrites();
        std::fflush(nullptr);
        std::_Exit(0);
    };
    ui::setUiContext(context);

    // Without a display there is no tray to show an icon in (and Qt's tray code would look for
    // one through the X11 platform's interface, which the offscreen platform lacks).
    std::unique_ptr<ui::TrayIcon> tray;
    if (qt.onDisplay) {
        tray = std::make_unique<ui::TrayIcon>();
        tray->show();
    }
    const bool trayAvailable = tray && QSystemTrayIcon::isSystemTrayAvailable();
    if (qt.onDisplay && ui::windowOpensAtLaunch({store->signedIn(), permissions->screenCaptureAllowed(),
                                                 permissions->inputAllowed(), trayAvailable})) {
        context->openMainWindow();
        if (qEnvironmentVariableIsSet("BRIVEL_REPORT_FIRST_FRAME") && window->window())
            reportFirstFrame(*window->window());
    }
    if (instance.instance)
        if (auto failure = instance.instance->listen([context] { context->openMainWindow(); }))
            log::info("A second start cannot reach this one: " + *failure);

    std::atomic<int> stoppedBy{0};
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stoppedBy = signal;
        main->async([] { QCoreApplication::quit(); });
    });
    qt.application->exec();
    // The loop no longer runs the main queue: shutting down is not a hang.
    crashReporting.reset();
    const int signal = stoppedBy;
    if (signal == 0) pthread_kill(waiter.native_handle(), SIGTERM);  // the loop ended by itself: free the waiter
    waiter.join();
    log::info(signal == 0 ? std::string("Stopping: the event loop ended")
                          : std::string("Stopping on SIG") + sigabbrev_np(signal));
    // The views first: they hold on to the controller and the store through the context.
    tray.reset();
    window.reset();
    engine.reset();
    ui::setUiContext(nullptr);
    context.reset();
    controller.reset();
    store.reset();
    // Sessions still alive on other queues would leave theirs to the X server.
    if (displays) displays->removeVirtualDisplays();
    // The store queues its keychain writes; a sign-out just before the stop must still land.
    keychain->finishWrites();
    return 0;
}

}  // namespace
}  // namespace brivel

int main(int argc, char** argv) {
    // Frame-sized blocks (screen buffers, encoder planes) get mappings of their own, returned
    // when freed. Left to itself glibc raises this threshold once the first such block is freed
    // and keeps later ones in per-thread heaps, so each session left the host tens of MB larger.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (const auto problem = brivel::raiseOpenFileLimit())
        std::fprintf(stderr, "brivel-host: open-file limit left as it was: %s\n", problem->c_str());
    const auto options = brivel::parse(argc, argv);
    if (!options) {
        std::fputs(brivel::kUsage, stderr);
        return 2;
    }
    return brivel::run(*options);
}
