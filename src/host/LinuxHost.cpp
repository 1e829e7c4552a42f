#include "host/LinuxHost.hpp"

#include "host/AccountStoreHostAccount.hpp"
#include "host/TcpLanListener.hpp"
#include "host/USBMuxUsbWatcher.hpp"
#include "platform/linux/autostart/XdgAutostartLoginItem.hpp"
#include "platform/linux/avahi/AvahiServiceAdvertiser.hpp"
#include "platform/linux/hostname/LinuxComputerName.hpp"
#include "platform/linux/x11perm/X11Permissions.hpp"

namespace brivel {

HostController::Dependencies linuxHostDependencies(QueuePtr mainQueue, AccountStorePtr account) {
    HostController::Dependencies dependencies;
    dependencies.mainQueue = std::move(mainQueue);
    dependencies.makeQueue = [](std::string label) { return makeThreadQueue(std::move(label)); };
    dependencies.account = std::make_shared<AccountStoreHostAccount>(std::move(account));
    dependencies.permissions = std::make_shared<X11Permissions>();
    dependencies.loginItem = std::make_shared<XdgAutostartLoginItem>();
    dependencies.computerName = std::make_shared<LinuxComputerName>();
    dependencies.advertiser = makeAvahiServiceAdvertiser();
    dependencies.makeListener = makeTcpLanListener;
    dependencies.makeUsbWatcher = [] { return std::make_shared<USBMuxUsbWatcher>(USBMuxWatcher::make()); };
    return dependencies;
}

}  // namespace brivel
