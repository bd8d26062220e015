#pragma once
// The origin a smoke run of the HTTP proxy benchmark talks to when no nginx
// was started for it: Poco's HTTP server on an ephemeral loopback port,
// answering /1k and /10m with the same bodies as bench/proxy/run.sh gives
// nginx, keeping connections alive. It shows that the harness works end to
// end; its speed is nobody's figure.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <memory>
#include <ostream>
#include <string>

class StandInOrigin {
public:
    StandInOrigin()
        : m_threads(2, kConnections + 8),
          // nginx's backlog: with Poco's 64, connections beyond it wait for
          // the client's SYN again, a second later.
          m_server(new Factory, m_threads,
                   Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 511), params()) {
        m_server.start();
    }
    ~StandInOrigin() { m_server.stopAll(true); }
    StandInOrigin(const StandInOrigin&) = delete;
    StandInOrigin& operator=(const StandInOrigin&) = delete;

    int port() const { return m_server.port(); }

private:
    // The most connections a benchmark case keeps open at once, each served
    // by a thread of its own for as long as it is kept alive.
    static constexpr int kConnections = 100;

    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            static const std::string small(1024, 'k');
            static const std::string large(10 * 1024 * 1024, 'm');
            // The request sessions send the absolute form, which an origin
            // server takes as nginx does.
            const std::string path = Poco::URI(request.getURI()).getPath();
            const std::string* body = path == "/1k" ? &small : path == "/10m" ? &large : nullptr;
            if (body == nullptr) {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                response.setContentLength(0);
                response.send();
                return;
            }
            response.setContentLength(static_cast<std::streamsize>(body->size()));
            response.send().write(body->data(), static_cast<std::streamsize>(body->size()));
        }
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler;
        }
    };

    static Poco::Net::HTTPServerParams::Ptr params() {
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setKeepAlive(true);
        params->setMaxKeepAliveRequests(0);  // no limit, as the benchmark's nginx
        params->setMaxThreads(kConnections + 8);
        params->setMaxQueued(4 * kConnections);
        return params;
    }

    Poco::ThreadPool m_threads;
    Poco::Net::HTTPServer m_server;
};
