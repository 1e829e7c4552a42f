#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brivel::testing {

// One resolved service as the Avahi daemon reports it; `txt` keeps avahi-browse's quoting.
struct BrowsedService {
    std::string name;
    std::string type;
    int port = 0;
    std::string txt;
};

using BrowsedServices = std::vector<BrowsedService>;

// The services of `type` that the (private) Avahi daemon resolves within a few seconds.
BrowsedServices browseAvahi(const std::string& type);

// Browses again and again until `done` accepts what was found, or 20 seconds pass.
BrowsedServices browseAvahiUntil(const std::string& type, const std::function<bool(const BrowsedServices&)>& done);

}  // namespace brivel::testing
