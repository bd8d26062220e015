#pragma once
// A Poco HTTP server on 127.0.0.1 (TLS with the shared test certificate, or
// plain) whose answers the test scripts per path, recording every request
// it was sent (method, path, headers, body) in arrival order.

#include "LoopbackListener.h"
#include "OwnThreadsHttpServer.h"
#include "cloudsim/lib/TestCertificates.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/StreamCopier.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
    bool chunked = false;
};

class ScriptedHttpServer {
public:
    using Route = std::function<void(const RecordedRequest&, Poco::Net::HTTPServerResponse&)>;

    explicit ScriptedHttpServer(bool tls = true)
        : m_tls(tls),
          m_server(new Factory(*this), tls ? secureListener() : loopbackListener(), params()) {}
    ~ScriptedHttpServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        // m_server, the last member, ends its connections before the rest go.
    }

    int port() const { return m_server.port(); }
    std::string base() const { return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }

    // Unscripted paths answer 404; a path ending in '*' is a prefix.
    void route(const std::string& path, Route route) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes[path] = std::move(route);
    }
    void answer(const std::string& path, int status, const std::string& body) {
        route(path, [status, body](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            response.sendBuffer(body.data(), body.size());
        });
    }
    // Answers nothing until the server ends: a hung peer.
    void hang(const std::string& path) {
        route(path, [this](const RecordedRequest&, Poco::Net::HTTPServerResponse&) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_released; });
        });
    }

    std::vector<RecordedRequest> requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& request : requests()) out.push_back(request.path);
        return out;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(ScriptedHttpServer& server) : m_owner(server) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            RecordedRequest recorded;
            recorded.method = request.getMethod();
            recorded.path = request.getURI();
            recorded.chunked = request.getChunkedTransferEncoding();
            for (const auto& [name, value] : request) recorded.headers[name] = value;
            Poco::StreamCopier::copyToString(request.stream(), recorded.body);
            Route route;
            {
                std::lock_guard<std::mutex> lock(m_owner.m_mutex);
                m_owner.m_requests.push_back(recorded);
                const auto found = m_owner.m_routes.find(recorded.path);
                if (found != m_owner.m_routes.end()) route = found->second;
                for (const auto& [path, candidate] : m_owner.m_routes) {
                    // "<prefix>*" answers every path that begins so.
                    if (!route && !path.empty() && path.back() == '*' &&
                        recorded.path.rfind(path.substr(0, path.size() - 1), 0) == 0) {
                        route = candidate;
                    }
                }
            }
            if (route) {
                route(recorded, response);
            } else {
                response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                response.send();
            }
        }

    private:
        ScriptedHttpServer& m_owner;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(ScriptedHttpServer& server) : m_owner(server) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(m_owner);
        }

    private:
        ScriptedHttpServer& m_owner;
    };

    static Poco::Net::ServerSocket secureListener() {
        const auto& server = cloudsim::TestCertificates::shared()->server();
        return loopbackListener(Poco::Net::SecureServerSocket(new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, server.keyFile, server.certFile, "", Poco::Net::Context::VERIFY_NONE)));
    }
    static Poco::Net::HTTPServerParams::Ptr params() {
        auto* p = new Poco::Net::HTTPServerParams();
        p->setMaxThreads(8);
        return p;
    }

    bool m_tls;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::map<std::string, Route> m_routes;
    std::vector<RecordedRequest> m_requests;
    OwnThreadsHttpServer m_server;
};
