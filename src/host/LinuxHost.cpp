/*
 * Assembles the host controller's Linux services, then fills in the sessions' desktop from the X
 * server, leaving out each piece the server cannot provide. linuxHostDependencies sets the queues,
 * account, permissions, login item, name, advertiser, listener and USB watcher factory.
 * addLinuxDesktop then edits those same dependencies, so it must run after them: without a display
 * it wraps the permissions already set, and otherwise it adds capture, input, power and cursor one
 * by one, collecting a log sentence for each that fails.
 */
#include "host/LinuxHost.hpp"

#include "host/AccountStoreHostAccount.hpp"
#include "host/TcpLanListener.hpp"
#include "host/USBMuxUsbWatcher.hpp"
#include "platform/linux/atspi/AtspiAccessibility.hpp"
#include "platform/linux/autostart/XdgAutostartLoginItem.hpp"
#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"
#include "platform/linux/hostname/LinuxComputerName.hpp"
#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"
#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "platform/linux/pulse/PulseSoundCapture.hpp"
#include "platform/linux/x11/X11CursorSource.hpp"
#include "platform/linux/x11/X11DisplayPower.hpp"
#include "platform/linux/x11/X11Displays.hpp"
#include "platform/linux/x11/X11ScreenCapture.hpp"
#include "platform/linux/x11/XTestInputBackend.hpp"
#include "platform/linux/x11perm/X11Permissions.hpp"

namespace brivel {

HostController::Dependencies linuxHostDependencies(QueuePtr mainQueue, AccountStorePtr account,
                                                  LinuxHostOptions options) {
    HostController::Dependencies dependencies;
    dependencies.mainQueue = std::move(mainQueue);
    dependencies.makeQueue = [](std::string label) { return makeThreadQueue(std::move(label)); };
    dependencies.account = std::make_shared<AccountStoreHostAccount>(std::move(account));
    dependencies.permissions = std::make_shared<X11Permissions>();
    dependencies.loginItem = std::make_shared<XdgAutostartLoginItem>();
    dependencies.computerName = std::make_shared<LinuxComputerName>();
    dependencies.advertiser = makeAvahiServiceAdvertiser();
    dependencies.makeListener = makeTcpLanListener;
    // The socket path is captured once and copied into fresh options on every call, so each call
    // builds a new usbmuxd watcher on the same path.
    dependencies.makeUsbWatcher = [socket = std::move(options.usbmuxdSocket)] {
        USBMuxWatcher::Options usbmux;
        usbmux.socketPath = socket;
        return std::make_shared<USBMuxUsbWatcher>(USBMuxWatcher::make(std::move(usbmux)));
    };
    // The session gets the same computer-name object as the host, not a second one.
    dependencies.session.computerName = dependencies.computerName;
    dependencies.session.accessibility = sharedAtspiAccessibility();
    return dependencies;
}

namespace {

// The X server's permissions while no session can be made: the desktop could not be opened, so
// neither the screen nor input is offered, whatever the server would allow later.
class NoDesktopPermissions final : public Permissions {
public:
    explicit NoDesktopPermissions(PermissionsPtr system) : system_(std::move(system)) {}
    bool screenCaptureAllowed() override { return false; }
    bool inputAllowed() override { return false; }
    bool requestInputAccess() override { return false; }
    bool requestScreenAccess() override { return false; }
    // Settings still open through the wrapped permissions; with none wrapped the call does
    // nothing.
    void openSettings(Pane pane) override {
        if (system_) system_->openSettings(pane);
    }

private:
    PermissionsPtr system_;
};

}  // namespace

std::vector<std::string> addLinuxDesktop(HostController::Dependencies& host) {
    StreamSession::Dependencies& session = host.session;
    std::vector<std::string> missing;
    // The session queue factory and the encoders are set before the display check, so they stay in
    // place even when no desktop can be opened.
    session.makeQueue = [](std::string label) { return makeThreadQueue(std::move(label)); };
    session.videoCompression = makeFfmpegVideoCompression();
    session.audioCompression = makeFfmpegAudioCompression();

    // One error string serves every create call and is cleared before each, so a failure's text is
    // never carried into the next message.
    std::string error;
    auto displays = X11Displays::create(error);
    if (!displays) {
        missing.push_back("No desktop to share (" + error + "): viewers are told screen recording is off");
        // Returning here leaves displays, capture, input, power and cursor unset, and the list
        // holds only this sentence.
        host.permissions = std::make_shared<NoDesktopPermissions>(std::move(host.permissions));
        return missing;
    }
    session.displays = std::move(displays);
    session.makeCapture = [] {
        return std::make_shared<X11ScreenCapture>([] { return std::make_shared<PulseSoundCapture>(); });
    };
    error.clear();
    session.input = XTestInputBackend::create(error);
    // From here each piece is optional: a failure adds its sentence and the next piece is still
    // tried.
    if (!session.input) missing.push_back("No input control (" + error + "): sessions start but post no input");
    error.clear();
    session.power = X11DisplayPower::create(error);
    if (!session.power) missing.push_back("No display power hold (" + error + "): sessions let the display sleep");
    error.clear();
    session.cursor = X11CursorSource::create(error);
    if (!session.cursor) missing.push_back("No pointer reports (" + error + "): viewers see no cursor");
    return missing;
}

}  // namespace brivel
