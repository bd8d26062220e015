#pragma once
// A flow cluster for the tests: a Poco WebSocket server (plain or TLS) on
// 127.0.0.1 that checks the tenant header and the signed credential with the
// test cloud's own HMAC, and reads every binary frame as the cluster does
// (net/FrameDecoding.h) into FlowRaw records. It can refuse upgrades
// with a status and drop its connections on request.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/v1/flow_raw.pb.h"
#include "cloudsim/lib/SignedTokenCheck.h"
#include "cloudsim/lib/TestCertificates.h"
#include "net/FrameDecoding.h"

class FlowClusterServer {
public:
    struct Frame {
        std::vector<FlowRaw> records;
        size_t compressedBytes = 0;
    };

    FlowClusterServer(std::string token, std::string prefix, bool tls = false)
        : m_token(std::move(token)), m_prefix(std::move(prefix)), m_tls(tls), m_pool(2, 8) {
        if (tls) {
            auto certs = cloudsim::TestCertificates::shared();
            Poco::Net::Context::Ptr context = new Poco::Net::Context(
                Poco::Net::Context::TLS_SERVER_USE, certs->server().keyFile, certs->server().certFile, "",
                Poco::Net::Context::VERIFY_NONE, 9, false, "ALL:!aNULL:!eNULL:!LOW:!EXP:!MD5:@STRENGTH");
            auto socket = std::make_unique<Poco::Net::SecureServerSocket>(context);
            socket->bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
            socket->listen(16);
            m_socket = std::move(socket);
        } else {
            auto socket = std::make_unique<Poco::Net::ServerSocket>();
            socket->bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
            socket->listen(16);
            m_socket = std::move(socket);
        }
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(8);
        params->setKeepAlive(false);
        m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), m_pool, *m_socket, params);
        m_server->start();
    }

    ~FlowClusterServer() {
        m_stopping = true;
        m_server->stopAll(true);
        m_pool.joinAll();
    }

    std::string uri() const {
        return std::string(m_tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(m_socket->address().port()) +
               "/flows";
    }

    // 0: accept upgrades; else answer them with this status.
    void refuseWith(int status) { m_refuse = status; }
    // Ends every open connection (the server side closes its socket).
    void dropConnections() { ++m_dropGeneration; }

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60), condition);
    }
    bool waitRecords(size_t n) {
        return waitFor([&] { return recordCountLocked() >= n; });
    }
    bool waitConnections(int n) {
        return waitFor([&] { return m_connections >= n; });
    }
    bool waitClosed(int n) {
        return waitFor([&] { return m_closed >= n; });
    }
    bool waitRequests(int n) {
        return waitFor([&] { return m_requests >= n; });
    }

    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }
    std::vector<FlowRaw> records() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<FlowRaw> all;
        for (auto& f : m_frames) all.insert(all.end(), f.records.begin(), f.records.end());
        return all;
    }
    std::vector<std::string> problems() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_problems;
    }
    int connections() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_connections;
    }

private:
    size_t recordCountLocked() const {
        size_t n = 0;
        for (auto& f : m_frames) n += f.records.size();
        return n;
    }

    void problem(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_problems.push_back(text);
        m_changed.notify_all();
    }

    void onFrame(const std::string& payload) {
        const DecodedFrame<FlowRaw> decoded = decodeFrame<FlowRaw>(payload);
        if (!decoded.gzipComplete) return problem("frame is not one whole gzip member");
        if (!decoded.recordsParse) return problem("record does not parse");
        if (!decoded.recordsWhole) return problem("record runs past the frame");
        if (decoded.records.empty()) return problem("frame without records");
        Frame frame;
        frame.compressedBytes = payload.size();
        frame.records = decoded.records;
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames.push_back(std::move(frame));
        m_changed.notify_all();
    }

    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_requests;
            m_changed.notify_all();
        }
        if (int status = m_refuse.load()) {
            response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            response.setContentLength(0);
            response.send();
            return;
        }
        if (request.getURI() != "/flows") problem("path " + request.getURI());
        if (request.get("Kesto-Tenant-Domain-Prefix", "") != m_prefix) problem("tenant header missing or wrong");
        std::string user, password;
        if (!cloudsim::basicCredentials(request.get("Authorization", ""), user, password)) {
            problem("no Basic credential");
        } else {
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            auto check = cloudsim::checkSignedToken(user, m_token, now, 600000);
            if (!check.valid) problem("credential: " + check.problem);
            if (!password.empty()) problem("password not empty");
        }
        try {
            Poco::Net::WebSocket ws(request, response);
            ws.setReceiveTimeout(Poco::Timespan(0, 50000));
            {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_connections;
                m_changed.notify_all();
            }
            const int generation = m_dropGeneration.load();
            Poco::Buffer<char> buffer(0);
            while (!m_stopping && generation == m_dropGeneration.load()) {
                int flags = 0;
                int n = 0;
                try {
                    buffer.resize(0);
                    n = ws.receiveFrame(buffer, flags);
                } catch (const Poco::TimeoutException&) {
                    continue;
                }
                const int op = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
                if (n == 0 && op != Poco::Net::WebSocket::FRAME_OP_PING) break;
                if (op == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
                if (op == Poco::Net::WebSocket::FRAME_OP_PING) {
                    ws.sendFrame(buffer.begin(), static_cast<int>(buffer.size()),
                                 int(Poco::Net::WebSocket::FRAME_FLAG_FIN) | int(Poco::Net::WebSocket::FRAME_OP_PONG));
                    continue;
                }
                if (op == Poco::Net::WebSocket::FRAME_OP_BINARY) onFrame(std::string(buffer.begin(), buffer.size()));
            }
            ws.close();
        } catch (const Poco::Exception&) {
            // The peer went away.
        }
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_closed;
        m_changed.notify_all();
    }

    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(FlowClusterServer* server) : m_server(server) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            m_server->handle(request, response);
        }

    private:
        FlowClusterServer* m_server;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(FlowClusterServer* server) : m_server(server) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(m_server);
        }

    private:
        FlowClusterServer* m_server;
    };

    std::string m_token;
    std::string m_prefix;
    bool m_tls;
    Poco::ThreadPool m_pool;
    std::unique_ptr<Poco::Net::ServerSocket> m_socket;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    std::atomic<int> m_refuse{0};
    std::atomic<int> m_dropGeneration{0};
    std::atomic<bool> m_stopping{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Frame> m_frames;
    std::vector<std::string> m_problems;
    int m_requests = 0;
    int m_connections = 0;
    int m_closed = 0;
};
