#pragma once
// Certificates made at test time with the openssl command (RSA 2048,
// SHA-256) in a temporary folder, and a TLS echo server on 127.0.0.1 that
// serves one connection.

#include <Poco/File.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TestCertificates {
public:
    TestCertificates() : m_folder(Poco::TemporaryFile::tempName()) { Poco::File(m_folder).createDirectories(); }
    ~TestCertificates() {
        try {
            Poco::File(m_folder).remove(true);
        } catch (...) {
        }
    }

    // A self-signed CA: <name>.pem, <name>.key.
    void makeCa(const std::string& name) {
        run({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(name + ".key"), "-out",
             path(name + ".pem"), "-days", "2", "-subj", "/CN=Kesto test " + name, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // A server certificate issued by `ca`, for localhost and 127.0.0.1 unless
    // other names are given.
    void makeServer(const std::string& name, const std::string& ca,
                    const std::string& altNames = "DNS:localhost,IP:127.0.0.1") {
        std::ofstream(path(name + ".ext")) << "subjectAltName=" << altNames << "\n"
                                           << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run({"req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(name + ".key"), "-out",
             path(name + ".csr"), "-subj", "/CN=localhost"});
        run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
             "-set_serial", std::to_string(++m_serial), "-out", path(name + ".pem"), "-days", "2", "-sha256",
             "-extfile", path(name + ".ext")});
    }

    // Adds the CA certificate to the trust store of `context`.
    void trust(const std::string& ca, Poco::Net::Context& context) const {
        FILE* file = std::fopen(path(ca + ".pem").c_str(), "r");
        if (!file) throw std::runtime_error("cannot open " + ca);
        X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (!cert) throw std::runtime_error("cannot read " + ca);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context.sslContext()), cert);
        X509_free(cert);
    }

    std::string path(const std::string& file) const { return Poco::Path(m_folder, file).toString(); }

private:
    static void run(const std::vector<std::string>& args) {
        // Its progress output goes to one pipe, shown only on failure.
        Poco::Pipe output;
        Poco::ProcessHandle handle = Poco::Process::launch("openssl", args, nullptr, &output, &output);
        Poco::PipeInputStream stream(output);
        std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        if (handle.wait() != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + text);
    }

    std::string m_folder;
    int m_serial = 2000;
};

// Accepts one TLS connection and echoes what it reads until the client ends.
class TlsEchoServer {
public:
    TlsEchoServer(const TestCertificates& certificates, const std::string& name)
        : m_context(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certificates.path(name + ".key"),
                                           certificates.path(name + ".pem"), "", Poco::Net::Context::VERIFY_NONE)),
          m_listener(Poco::Net::SocketAddress("127.0.0.1", 0), 8, m_context) {
        m_thread = std::thread([this] { serve(); });
    }
    ~TlsEchoServer() { m_thread.join(); }

    Poco::Net::SocketAddress address() const { return m_listener.address(); }

private:
    void serve() {
        try {
            Poco::Net::SecureStreamSocket connection(m_listener.acceptConnection());
            connection.setReceiveTimeout(Poco::Timespan(60, 0));
            std::string buffer(65536, '\0');
            while (true) {
                int n = connection.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                connection.sendBytes(buffer.data(), n);
            }
        } catch (...) {
            // A client that refused the certificate ends the handshake.
        }
    }

    Poco::Net::Context::Ptr m_context;
    Poco::Net::SecureServerSocket m_listener;
    std::thread m_thread;
};
