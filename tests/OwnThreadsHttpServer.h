#pragma once

// A Poco HTTP server whose connections run on threads of its own, all ended
// by the time it is destroyed. On Poco's process-wide pool (the default)
// stopAll only shuts the connections' sockets: their handlers could still
// run into the test's objects after the test, and the next test of the
// process would be served by the same threads.

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

class OwnThreadsHttpServer {
public:
    OwnThreadsHttpServer(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, const Poco::Net::ServerSocket& socket,
                         Poco::Net::HTTPServerParams::Ptr params)
        : m_threads(1, params->getMaxThreads() > 0 ? params->getMaxThreads() : kDefaultMaxThreads),
          m_server(factory, m_threads, socket, params) {
        m_server.start();
    }
    // Ends every connection (a handler that waits must be released first).
    ~OwnThreadsHttpServer() {
        m_server.stopAll(true);
        m_threads.joinAll();
    }
    OwnThreadsHttpServer(const OwnThreadsHttpServer&) = delete;
    OwnThreadsHttpServer& operator=(const OwnThreadsHttpServer&) = delete;

    int port() const { return m_server.port(); }

private:
    static constexpr int kDefaultMaxThreads = 16;

    Poco::ThreadPool m_threads;
    Poco::Net::HTTPServer m_server;
};
