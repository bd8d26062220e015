#pragma once
// Loopback peers of the HTTP proxy tests: a raw server that records each
// request's exact bytes and answers with canned bytes (for what real servers
// never send), a Poco HTTP(S) server, and a forward/CONNECT proxy.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "net/TestCertificates.h"
#include "LoopbackListener.h"
#include "OwnThreadsHttpServer.h"


// Reads one request (head, then a Content-Length body) from `socket`; empty
// when the peer closed first.
inline std::string readOneRequest(Poco::Net::StreamSocket& socket, std::string& carry) {
    std::string buffer(65536, '\0');
    auto fill = [&]() {
        int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) return false;
        carry.append(buffer.data(), static_cast<size_t>(n));
        return true;
    };
    size_t end;
    while ((end = carry.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::string();
    }
    size_t total = end + 4;
    std::string head = carry.substr(0, total);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) total += std::stoul(head.substr(at + 17));
    while (carry.size() < total) {
        if (!fill()) break;
    }
    std::string request = carry.substr(0, std::min(total, carry.size()));
    carry.erase(0, std::min(total, carry.size()));
    return request;
}

// Answers every request with the next canned response (the last one again
// when they run out), records each request's bytes, and closes the
// connection after an answer when told to. Each connection is served on its
// own thread.
// Where a canned answer pauses: the parts reach the client apart, as from a
// slow device.
inline const std::string kCannedPause = "<pause>";

class CannedServer {
public:
    explicit CannedServer(std::vector<std::string> responses, bool closeAfterAnswer = true)
        : m_listener(loopbackListener(Poco::Net::ServerSocket())),
          m_responses(std::move(responses)),
          m_close(closeAfterAnswer) {
        m_thread = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        m_stop = true;
        m_thread.join();
        {
            // Wakes reads that wait on clients still connected.
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& connection : m_open) ::shutdown(connection.impl()->sockfd(), SHUT_RDWR);
        }
        for (auto& worker : m_workers) worker.join();
    }

    int port() const { return m_listener.address().port(); }

    // The request bytes received, in order; waits for `count` of them.
    std::vector<std::string> requests(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, kHangGuard, [&] { return m_requests.size() >= count; });
        return m_requests;
    }
    int connections() {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<int>(m_open.size());
    }

private:
    void serve() {
        while (!m_stop) {
            if (!m_listener.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket connection = m_listener.acceptConnection();
            std::lock_guard<std::mutex> guard(m_lock);
            m_open.push_back(connection);
            m_workers.emplace_back([this, connection]() mutable { answer(connection); });
        }
    }

    void answer(Poco::Net::StreamSocket connection) {
        connection.setReceiveTimeout(Poco::Timespan(60, 0));
        std::string carry;
        try {
            while (!m_stop) {
                std::string request = readOneRequest(connection, carry);
                if (request.empty()) break;
                std::string answer;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_requests.push_back(request);
                    answer = m_responses.at(std::min(m_answered++, m_responses.size() - 1));
                    m_changed.notify_all();
                }
                sendPaced(connection, answer);
                if (m_close) break;
            }
            connection.shutdownSend();
        } catch (...) {
            // The client went away.
        }
    }

    static void sendPaced(Poco::Net::StreamSocket& connection, const std::string& answer) {
        size_t from = 0;
        while (from < answer.size()) {
            const size_t pause = answer.find(kCannedPause, from);
            const std::string part = answer.substr(from, pause == std::string::npos ? std::string::npos : pause - from);
            if (!part.empty()) connection.sendBytes(part.data(), static_cast<int>(part.size()));
            if (pause == std::string::npos) break;
            from = pause + kCannedPause.size();
            // Pacing of the peer, not a wait of the test: long enough that the
            // client has read what came before.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Poco::Net::ServerSocket m_listener;
    std::vector<std::string> m_responses;
    bool m_close;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    size_t m_answered = 0;
    std::vector<Poco::Net::StreamSocket> m_open;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

// Routes of the Poco test server.
class TestRoutes : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        const Poco::URI uri(request.getURI());
        const std::string path = uri.getPath();
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        if (path == "/hello") {
            response.setContentType("text/html; charset=utf-8");
            response.sendBuffer("hello", 5);
        } else if (path == "/chunked") {
            response.setChunkedTransferEncoding(true);
            response.setContentType("text/plain");
            std::ostream& out = response.send();
            for (int i = 0; i < 50; ++i) out << "chunk" << i << ";";
        } else if (path == "/nocontent") {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
            response.send();
        } else if (path == "/redirect") {
            response.redirect("/hello", Poco::Net::HTTPResponse::HTTP_FOUND);
        } else if (path == "/big") {
            const size_t size = std::stoul(uri.getQuery());
            std::string data(size, 'x');
            response.setContentType("application/octet-stream");
            response.sendBuffer(data.data(), data.size());
        } else if (path == "/echo") {
            response.setContentType("text/plain");
            const std::string text = request.getMethod() + " " + body;
            response.sendBuffer(text.data(), text.size());
        } else {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send();
        }
    }
};

class TestRouteFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new TestRoutes();
    }
};

// The Poco server on 127.0.0.1, plain or (with a certificate name) TLS.
class PocoTestServer {
public:
    PocoTestServer() : PocoTestServer(loopbackListener(Poco::Net::ServerSocket())) {}
    PocoTestServer(const TestCertificates& certificates, const std::string& name,
                   const std::string& address = "127.0.0.1")
        : PocoTestServer(loopbackListener(
              Poco::Net::SecureServerSocket(new Poco::Net::Context(
                  Poco::Net::Context::TLS_SERVER_USE, certificates.path(name + ".key"),
                  certificates.path(name + ".pem"), "", Poco::Net::Context::VERIFY_NONE)),
              address)) {}

    int port() const { return m_server.port(); }

private:
    explicit PocoTestServer(const Poco::Net::ServerSocket& socket)
        : m_server(new TestRouteFactory(), socket, new Poco::Net::HTTPServerParams()) {}

    OwnThreadsHttpServer m_server;
};

// A forward and CONNECT proxy on 127.0.0.1 that only reaches loopback
// targets; counts the connections it carried.
class LoopbackProxy {
public:
    LoopbackProxy() : m_listener(loopbackListener(Poco::Net::ServerSocket())) {
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackProxy() {
        m_stop = true;
        m_thread.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& client : m_clients) ::shutdown(client.impl()->sockfd(), SHUT_RDWR);
        }
        for (auto& worker : m_workers) worker.join();
    }
    int port() const { return m_listener.address().port(); }
    int carried() const { return m_carried.load(); }
    // The first request line of every proxied connection.
    std::vector<std::string> requestLines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    void serve() {
        while (!m_stop) {
            if (!m_listener.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket client = m_listener.acceptConnection();
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_clients.push_back(client);
            }
            m_workers.emplace_back([this, client]() mutable { carry(client); });
        }
    }

    void carry(Poco::Net::StreamSocket client) {
        try {
            client.setReceiveTimeout(Poco::Timespan(60, 0));
            std::string carry;
            std::string request = readOneRequest(client, carry);
            const std::string line = request.substr(0, request.find("\r\n"));
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_lines.push_back(line);
            }
            const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
            Poco::Net::StreamSocket server;
            if (line.rfind("CONNECT ", 0) == 0) {
                server.connect(Poco::Net::SocketAddress(target));
                const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
                client.sendBytes(ok.data(), static_cast<int>(ok.size()));
                if (!carry.empty()) server.sendBytes(carry.data(), static_cast<int>(carry.size()));
            } else {
                const Poco::URI uri(target);
                server.connect(Poco::Net::SocketAddress("127.0.0.1", uri.getPort()));
                request += carry;
                server.sendBytes(request.data(), static_cast<int>(request.size()));
            }
            ++m_carried;
            splice(client, server);
        } catch (...) {
            // Either side went away.
        }
    }

    static void splice(Poco::Net::StreamSocket& a, Poco::Net::StreamSocket& b) {
        std::string buffer(65536, '\0');
        while (true) {
            Poco::Net::Socket::SocketList ready{a, b}, w, e;
            if (Poco::Net::Socket::select(ready, w, e, Poco::Timespan(60, 0)) == 0) return;
            for (auto& socket : ready) {
                Poco::Net::StreamSocket from(socket);
                Poco::Net::StreamSocket& to = from == a ? b : a;
                int n = from.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) return;
                to.sendBytes(buffer.data(), n);
            }
        }
    }

    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_carried{0};
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::vector<Poco::Net::StreamSocket> m_clients;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};
