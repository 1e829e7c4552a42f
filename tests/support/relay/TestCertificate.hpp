#pragma once

#include <string>
#include <vector>

namespace brivel::test {

// A throwaway self-signed certificate (P-256) for loopback TLS servers.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    // Subject alternative names: DNS names, and IP addresses given as "IP:127.0.0.1".
    static TestCertificate selfSigned(const std::vector<std::string>& names);
};

}  // namespace brivel::test
