#include "host/LinuxHost.hpp"

#include "host/AccountStoreHostAccount.hpp"
#include "host/TcpLanListener.hpp"
#include "host/USBMuxUsbWatcher.hpp"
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
    dependencies.makeUsbWatcher = [socket = std::move(options.usbmuxdSocket)] {
        USBMuxWatcher::Options usbmux;
        usbmux.socketPath = socket;
        return std::make_shared<USBMuxUsbWatcher>(USBMuxWatcher::make(std::move(usbmux)));
    };
    dependencies.session.computerName = dependencies.computerName;
    return dependencies;
}

std::string addLinuxDesktop(StreamSession::Dependencies& session) {
    std::string error;
    auto displays = X11Displays::create(error);
    if (!displays) return "displays: " + error;
    auto input = XTestInputBackend::create(error);
    if (!input) return "input: " + error;
    auto power = X11DisplayPower::create(error);
    if (!power) return "display power: " + error;
    auto cursor = X11CursorSource::create(error);
    if (!cursor) return "pointer: " + error;
    session.makeQueue = [](std::string label) { return makeThreadQueue(std::move(label)); };
    session.displays = std::move(displays);
    session.input = std::move(input);
    session.power = std::move(power);
    session.cursor = std::move(cursor);
    session.makeCapture = [] {
        return std::make_shared<X11ScreenCapture>([] { return std::make_shared<PulseSoundCapture>(); });
    };
    session.videoCompression = makeFfmpegVideoCompression();
    session.audioCompression = makeFfmpegAudioCompression();
    return {};
}

}  // namespace brivel
