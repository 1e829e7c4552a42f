#pragma once

#include <string>

#include "account/AccountStore.hpp"
#include "host/HostController.hpp"
#include "net/USBMuxWatcher.hpp"

namespace brivel {

struct LinuxHostOptions {
    std::string usbmuxdSocket = USBMuxWatcher::Options{}.socketPath;
};

// The host controller's real services on Linux: X11 permissions, the XDG autostart entry, the
// pretty host name, Avahi, the dual-stack TCP listener and the usbmuxd watcher, with the
// network queue on a thread of its own. The sessions' desktop comes from addLinuxDesktop.
HostController::Dependencies linuxHostDependencies(QueuePtr mainQueue, AccountStorePtr account,
                                                  LinuxHostOptions options = {});

// The desktop every session shares: X11 displays, capture, XTEST input, display power and the
// pointer (XFixes), PulseAudio sound, FFmpeg encoders, a thread per session queue. Empty when all
// of them are there, else which one is missing and why.
std::string addLinuxDesktop(StreamSession::Dependencies& session);

}  // namespace brivel
