#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brivel {

// A network service announced on the local link (DNS-SD over multicast DNS).
struct ServiceRecord {
    std::string name;  // preferred instance name; the advertiser may pick another on a collision
    std::string type;  // for example "_brivel._tcp"
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;

    bool operator==(const ServiceRecord&) const = default;
};

// The service stays announced while this handle lives; dropping it withdraws the service.
class Advertisement {
public:
    virtual ~Advertisement() = default;
};

class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;
    // Never fails: an advertiser that cannot announce right now keeps trying on its own for as
    // long as the handle lives.
    virtual std::unique_ptr<Advertisement> advertise(ServiceRecord record) = 0;
};

using ServiceAdvertiserPtr = std::shared_ptr<ServiceAdvertiser>;

}  // namespace brivel
