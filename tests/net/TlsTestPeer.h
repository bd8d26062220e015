#pragma once
// A one-connection TLS server on 127.0.0.1 that greets and ends.

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "TestCertificates.h"

// Accepts one TLS connection, sends "hello" and ends it, either with a TLS
// close or (abrupt) with a bare TCP shutdown that carries no close_notify.
class TlsTestServer {
public:
    TlsTestServer(const TestCertificates& material, const std::string& name, bool abrupt = false)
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
