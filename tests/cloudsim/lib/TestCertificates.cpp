#include "cloudsim/lib/TestCertificates.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "agentlib/net/NetworkSecurity.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

namespace cloudsim {

namespace {

// Runs openssl with an argument vector (no shell); its output goes into the
// exception when it fails.
void runOpenssl(const std::vector<std::string>& args, const std::filesystem::path& folder) {
    Poco::Pipe output;
    Poco::ProcessHandle process =
        Poco::Process::launch("openssl", args, folder.string(), nullptr, &output, &output);
    Poco::PipeInputStream stream(output);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    int status = process.wait();
    if (status != 0) {
        std::string command = "openssl";
        for (const std::string& arg : args) {
            command += " " + arg;
        }
        throw std::runtime_error(command + " failed (" + std::to_string(status) + "): " + text);
    }
}

} // namespace

TestCertificates::TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-cloudsim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_folder = pattern;
    try {
        runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2", "-keyout",
                    "ca.key", "-out", "ca.pem", "-subj", "/CN=Kesto Test CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                   m_folder);
        m_server = issue("server", "127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"});
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        throw;
    }
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::shared_ptr<TestCertificates> TestCertificates::shared() {
    static std::mutex mutex;
    static std::shared_ptr<TestCertificates> certificates;
    std::lock_guard<std::mutex> lock(mutex);
    if (!certificates) {
        certificates = std::make_shared<TestCertificates>();
    }
    return certificates;
}

std::string TestCertificates::caFile() const {
    return (m_folder / "ca.pem").string();
}

ServerCertificate TestCertificates::issue(const std::string& stem, const std::string& commonName,
                                          const std::vector<std::string>& altNames) {
    std::string extensions = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\n";
    if (!altNames.empty()) {
        extensions += "subjectAltName=";
        for (std::size_t i = 0; i < altNames.size(); ++i) {
            extensions += (i ? "," : "") + altNames[i];
        }
        extensions += "\n";
    }
    std::ofstream(m_folder / (stem + ".ext")) << extensions;

    runOpenssl({"req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", stem + ".key", "-out", stem + ".csr",
                "-subj", "/CN=" + commonName},
               m_folder);
    runOpenssl({"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-sha256", "-days", "2", "-extfile", stem + ".ext", "-out", stem + ".pem"},
               m_folder);
    return {(m_folder / (stem + ".pem")).string(), (m_folder / (stem + ".key")).string()};
}

bool trustCaInVerifyingContext(const std::string& caFile) {
    FILE* file = std::fopen(caFile.c_str(), "r");
    if (file == nullptr) return false;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) return false;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContextVerifying()->sslContext()), cert);
    X509_free(cert);
    return true;
}

bool trustSharedCaInVerifyingContext() {
    static const bool trusted = trustCaInVerifyingContext(TestCertificates::shared()->caFile());
    return trusted;
}

} // namespace cloudsim
