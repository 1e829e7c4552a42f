#pragma once

#include <string>
#include <vector>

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
// pointer (XFixes), PulseAudio sound, FFmpeg encoders, a thread per session queue. What the X
// server lacks is left out, and the host runs without it: without XTEST sessions start but post
// no input (input access reads false), without MIT-SCREEN-SAVER they hold no power, without
// XFixes they send no cursor reports, and without a display (or its RandR 1.5 monitors) screen
// access reads false, so a viewer's start is answered as for a screen that may not be recorded.
// Returns one sentence per missing piece, for the log; empty when the desktop is whole.
std::vector<std::string> addLinuxDesktop(HostController::Dependencies& host);

}  // namespace brivel
