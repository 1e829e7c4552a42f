#pragma once

#include "host/LanListener.hpp"

namespace brivel {

// The LAN listener: TCP on every IPv6 and IPv4 address ([::], dual-stack) and a port the system
// picks; each accepted connection becomes a LAN link with the listener's TCP settings. `netQueue`
// must be an AsioQueue: the listening socket and its links run on its thread. Nothing when the
// system refuses the socket.
// Running out of descriptors (EMFILE, ENFILE) or kernel memory is no failure: the listener keeps
// its port and accepts again kAcceptBackoffSeconds later, on a timer of the queue given to
// start(), and logs the shortage once and its end once.
inline constexpr double kAcceptBackoffSeconds = 0.5;
LanListenerPtr makeTcpLanListener(const QueuePtr& netQueue);

}  // namespace brivel
