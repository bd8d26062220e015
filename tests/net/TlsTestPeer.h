#pragma once
// Test TLS material made with the openssl command (RSA 2048, SHA-256) in a
// temporary folder, and a one-connection TLS server on 127.0.0.1.

#include <Poco/File.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TlsMaterial {
public:
    TlsMaterial() : m_folder(Poco::TemporaryFile::tempName()) { Poco::File(m_folder).createDirectories(); }
    ~TlsMaterial() {
        try {
            Poco::File(m_folder).remove(true);
        } catch (...) {
        }
    }

    // A self-signed CA: <name>.pem and <name>.key.
    void makeCa(const std::string& name) {
        run({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(name + ".key"), "-out",
             path(name + ".pem"), "-days", "2", "-subj", "/CN=Kesto test " + name, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    // A server certificate for DNS name `host` and 127.0.0.1, issued by `ca`.
    void makeServer(const std::string& name, const std::string& ca, const std::string& host) {
        std::ofstream(path(name + ".ext")) << "subjectAltName=DNS:" << host << ",IP:127.0.0.1\n"
                                           << "basicConstraints=CA:FALSE\n"
                                           << "extendedKeyUsage=serverAuth\n";
        run({"req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", path(name + ".key"), "-out",
             path(name + ".csr"), "-subj", "/CN=" + host});
        run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
             "-set_serial", std::to_string(++m_serial), "-out", path(name + ".pem"), "-days", "2", "-sha256",
             "-extfile", path(name + ".ext")});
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
    int m_serial = 1000;
};

// Accepts one TLS connection, sends "hello" and ends it, either with a TLS
// close or (abrupt) with a bare TCP shutdown that carries no close_notify.
class TlsTestServer {
public:
    TlsTestServer(const TlsMaterial& material, const std::string& name, bool abrupt = false)
        : m_context(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, material.path(name + ".key"),
                                           material.path(name + ".pem"), "", Poco::Net::Context::VERIFY_NONE)),
          m_listener(Poco::Net::SocketAddress("127.0.0.1", 0), 64, m_context),
          m_abrupt(abrupt) {
        m_thread = std::thread([this] { serve(); });
    }
    ~TlsTestServer() { m_thread.join(); }

    Poco::Net::SocketAddress address() const { return m_listener.address(); }

private:
    void serve() {
        try {
            Poco::Net::SecureStreamSocket connection(m_listener.acceptConnection());
            connection.completeHandshake();
            connection.sendBytes("hello", 5);
            if (m_abrupt) {
                ::shutdown(connection.impl()->sockfd(), SHUT_RDWR);
                return;
            }
            connection.close();
        } catch (...) {
            // The client refused the handshake.
        }
    }

    Poco::Net::Context::Ptr m_context;
    Poco::Net::SecureServerSocket m_listener;
    bool m_abrupt;
    std::thread m_thread;
};
