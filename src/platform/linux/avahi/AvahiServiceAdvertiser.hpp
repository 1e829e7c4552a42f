#pragma once

#include "platform/ServiceAdvertiser.hpp"

namespace brivel {

// Announces services through the system's Avahi daemon. Works without the daemon too: it then
// logs once, keeps every requested service and announces them as soon as the daemon (or the
// system bus) comes, and again after the daemon restarts.
ServiceAdvertiserPtr makeAvahiServiceAdvertiser(double retrySeconds = 10.0);

}  // namespace brivel
