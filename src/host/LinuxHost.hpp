#pragma once

#include "account/AccountStore.hpp"
#include "host/HostController.hpp"

namespace brivel {

// The host controller's real services on Linux: X11 permissions, the XDG autostart entry, the
// pretty host name, Avahi, the dual-stack TCP listener and the usbmuxd watcher, with the
// network queue on a thread of its own.
HostController::Dependencies linuxHostDependencies(QueuePtr mainQueue, AccountStorePtr account);

}  // namespace brivel
