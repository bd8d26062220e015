#pragma once
// A throwaway certificate authority and server certificates for the test
// cloud's TLS listener, made with the `openssl` command into a fresh temporary
// folder (RSA 2048, SHA-256, two days valid) and removed with the object.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cloudsim {

struct ServerCertificate {
    std::string certFile;
    std::string keyFile;
};

class TestCertificates {
public:
    // Makes the CA and a server certificate for 127.0.0.1 and localhost.
    // Throws std::runtime_error with openssl's own words when a step fails.
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // One set per test process: key generation takes a moment.
    static std::shared_ptr<TestCertificates> shared();

    const std::filesystem::path& folder() const { return m_folder; }
    std::string caFile() const;
    const ServerCertificate& server() const { return m_server; }

    // Another server certificate from the same CA, e.g. for a name the client
    // does not ask for. `altNames` are subjectAltName entries ("DNS:x", "IP:y").
    ServerCertificate issue(const std::string& stem, const std::string& commonName,
                            const std::vector<std::string>& altNames);

private:
    std::filesystem::path m_folder;
    ServerCertificate m_server;
};

// Adds the certificate authority in `caFile` to the collector's process-wide
// verifying client context (the one its https sessions use), after
// initNetworkSecurity; false when the file cannot be read.
bool trustCaInVerifyingContext(const std::string& caFile);

// The same for the shared test CA, once per process.
bool trustSharedCaInVerifyingContext();

} // namespace cloudsim
