// Provisions the tenant secret as the installer does and prints it:
//   kesto_provision_helper <e-mail> <api key> [CA file to trust]
// The tests run it as a program of its own: provisioning ends the process on
// every failure, and a fork of the test (which runs the test cloud's threads)
// is no safe place to run it.

#include "agentlib/net/NetworkSecurity.h"
#include "service/Provisioning.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kesto_provision_helper <e-mail> <api key> [CA file]\n");
        return 2;
    }
    // The verifying context also trusts the file SSL_CERT_FILE names.
    if (argc > 3) ::setenv("SSL_CERT_FILE", argv[3], 1);
    initNetworkSecurity();
    const std::string secret = provisionTenantSecret(argv[1], argv[2]);
    std::printf("[%s]\n", secret.c_str());
    return 0;
}
