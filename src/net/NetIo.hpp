#pragma once

// Only for .cpp files: pulls in Boost.Asio through AsioQueue.hpp.
#include "base/AsioQueue.hpp"

namespace brivel {

// The one I/O thread behind the socket links (relay sockets, USB tunnels, the usbmuxd listener).
// Sockets complete on it and hand every event to the queue their owner gave them, so a link works
// the same over a real queue and over a ManualQueue in tests. It lives for the whole process.
AsioQueue& netIoQueue();

}  // namespace brivel
