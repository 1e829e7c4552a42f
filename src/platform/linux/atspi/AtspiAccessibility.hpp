#pragma once

#include <memory>

#include "platform/Accessibility.hpp"

namespace brivel {

// The focused element as the AT-SPI registry reports it. It follows the registry's focus events
// and reads only the focused element on each call, instead of walking every application's tree.
//
// libatspi keeps global state and is not thread-safe: there is one instance per process, every
// call runs under its lock, and its D-Bus traffic is dispatched on a main context of its own that
// only these calls and a reader thread of its own turn, never the program's GUI loop. The reader
// wakes whenever the bus has events for us, so they never wait in the bus while no session asks.
// Each call to an application is bounded to 0.15 s. At its first connection it asks the accessibility bus to switch accessibility on, so
// toolkits that expose their widgets only on demand do so.
std::shared_ptr<Accessibility> sharedAtspiAccessibility();

}  // namespace brivel
