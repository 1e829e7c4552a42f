#pragma once

#include <string>
#include <vector>

namespace brivel::test {

// A throwaway self-signed certificate (P-256) for loopback TLS servers.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    // Subject alternative names: DNS names, and IP addresses given as "IP:127.0.0.1". Valid from
    // `validFrom` to `validUntil` seconds from now (both negative: an expired certificate).
    static TestCertificate selfSigned(const std::vector<std::string>& names, long validFrom = -3600,
                                      long validUntil = 24 * 3600);
};

}  // namespace brivel::test
