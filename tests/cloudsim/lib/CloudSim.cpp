#include "cloudsim/lib/CloudSim.h"

#include <csignal>
#include <mutex>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/ServerFrames.h"
#include "cloudsim/lib/UpgradeHandler.h"

namespace cloudsim {

namespace {

// A socket bound to the port but never listening: the kernel refuses
// connections to it, and no other program can take the port meanwhile.
int reservePort(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reserve port " + std::to_string(port));
    }
    return fd;
}

} // namespace

CloudSim::CloudSim(CloudSimOptions options)
    : m_options(std::move(options)),
      m_state(std::make_shared<CloudSimState>()),
      m_pool(std::make_unique<Poco::ThreadPool>(2, m_options.maxConnections + 4, 60)),
      m_port(m_options.port) {
    // A client that resets while the server writes must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (m_options.tls) {
        static std::once_flag ssl;
        std::call_once(ssl, [] { Poco::Net::initializeSSL(); });
        if (m_options.certificate.certFile.empty()) {
            m_certificates = TestCertificates::shared();
            m_options.certificate = m_certificates->server();
        }
    }
    listen();
}

CloudSim::~CloudSim() {
    // The TLS library stays initialised: uninitializeSSL would also shut the
    // process-wide TLS manager down, taking the client's default context.
    stop();
}

std::string CloudSim::baseUrl() const {
    return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

// The address is reusable (the port is listened on again after
// refuseConnections, past connections in TIME_WAIT), never shared: a port
// another socket listens on fails the bind.
BootstrapEndpoint& CloudSim::bootstrap() {
    return *m_state->bootstrap;
}

void CloudSim::listen() {
    Poco::Net::SocketAddress address("127.0.0.1", m_port);
    if (m_options.tls) {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, m_options.certificate.keyFile, m_options.certificate.certFile, "",
            Poco::Net::Context::VERIFY_NONE, 9, false, "ALL:!aNULL:!eNULL:!LOW:!EXP:!MD5:@STRENGTH");
        auto socket = std::make_unique<Poco::Net::SecureServerSocket>(context);
        socket->bind(address, true, false);
        socket->listen(64);
        m_socket = std::move(socket);
    } else {
        auto socket = std::make_unique<Poco::Net::ServerSocket>();
        socket->bind(address, true, false);
        socket->listen(64);
        m_socket = std::move(socket);
    }
    m_port = m_socket->address().port();

    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(m_options.maxConnections);
    params->setMaxQueued(64);
    params->setKeepAlive(false);
    params->setTimeout(Poco::Timespan(5, 0));
    m_server = std::make_unique<Poco::Net::HTTPServer>(new UpgradeHandlerFactory(m_state), *m_pool, *m_socket,
                                                       params);
    m_server->start();
}

void CloudSim::stopListening() {
    if (m_server) {
        m_server->stop();
        m_server.reset();
    }
    if (m_socket) {
        m_socket->close();
        m_socket.reset();
    }
}

void CloudSim::refuseConnections() {
    if (m_stopped) {
        return;
    }
    if (m_reservedFd >= 0) {
        ::close(m_reservedFd); // it may be the silent listener
    } else {
        stopListening();
    }
    m_reservedFd = reservePort(m_port);
}

void CloudSim::silenceConnections() {
    if (m_stopped) {
        return;
    }
    if (m_reservedFd < 0) {
        stopListening();
        m_reservedFd = reservePort(m_port);
    }
    if (::listen(m_reservedFd, 64) != 0) {
        throw std::runtime_error("cannot listen on port " + std::to_string(m_port));
    }
}

void CloudSim::acceptConnections() {
    if (m_reservedFd < 0 || m_stopped) {
        return;
    }
    ::close(m_reservedFd);
    m_reservedFd = -1;
    listen();
}

void CloudSim::stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
        m_state->changed.notify_all();
        // Sessions notice within one poll period and close with 1000.
        m_state->changed.wait_for(lock, std::chrono::seconds(30),
                                  [this] { return m_state->live.empty() && m_state->activeHandlers == 0; });
    }
    stopListening();
    m_pool->joinAll();
    if (m_reservedFd >= 0) {
        ::close(m_reservedFd);
        m_reservedFd = -1;
    }
}

void CloudSim::setSecret(const std::string& secret) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.secret = secret;
}

void CloudSim::setTokenCheck(bool check) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.checkToken = check;
}

void CloudSim::setRequireIdentityHeaders(bool require) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.requireIdentityHeaders = require;
}

void CloudSim::setMaxClockSkew(std::chrono::milliseconds skew) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.maxClockSkewMs = skew.count();
}

void CloudSim::setFault(const UpgradeFault& fault) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.fault = fault;
}

void CloudSim::setPathFault(const std::string& path, const UpgradeFault& fault) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.pathFaults[path] = fault;
}

void CloudSim::queueFault(const UpgradeFault& fault) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.queuedFaults.push_back(fault);
}

void CloudSim::setLogin(const LoginScript& login) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.login = login;
}

void CloudSim::setAgentControlLogin(const LoginScript& login) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.agentControlLogin = login;
}

void CloudSim::setEcho(bool echo) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.echo = echo;
}

void CloudSim::setRecordFrames(bool record) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.recordFrames = record;
}

void CloudSim::setGreeting(const std::vector<std::string>& frames) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.rawUpgrade = true;
    m_state->script.greeting = frames;
}

void CloudSim::setRequestObserver(std::function<void(const ConnectionRecord&)> observer) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->requestObserver = std::move(observer);
}

void CloudSim::setChannelObserver(std::function<void(const ChannelEvent&)> observer) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->channelObserver = std::move(observer);
}

void CloudSim::setCloudAcks(bool acks) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.cloudAcks = acks;
}

void CloudSim::setReadingPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->script.readingPaused = paused;
    }
    m_state->changed.notify_all();
}

void CloudSim::setReadRate(int64_t bytesPerSecond) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->script.readBytesPerSecond = bytesPerSecond;
    }
    m_state->changed.notify_all();
}

void CloudSim::setAssociateOnConnect(bool associate) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.associateOnConnect = associate;
}

void CloudSim::setAgentIdBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.customAgentIdBody = true;
    m_state->script.agentIdBody = body;
}

CloudLinkLedger CloudSim::ledger() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->ledger;
}

bool CloudSim::waitForLedger(const std::function<bool(const CloudLinkLedger&)>& ready,
                             std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return ready(m_state->ledger); });
}

void CloudSim::releaseAcceptedRecords(std::size_t frame, std::size_t record) {
    std::vector<MessagePtr> released;  // freed after the lock is let go
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::vector<CloudFrameRecord>& accepted = m_state->ledger.accepted;
    for (std::size_t i = 0; i < frame && i < accepted.size(); ++i) {
        for (MessagePtr& message : accepted[i].messages) {
            if (message) released.push_back(std::move(message));
        }
        accepted[i].messages.clear();
        accepted[i].messages.shrink_to_fit();
    }
    if (frame < accepted.size()) {
        std::vector<MessagePtr>& messages = accepted[frame].messages;
        for (std::size_t i = 0; i < record && i < messages.size(); ++i) {
            if (messages[i]) released.push_back(std::move(messages[i]));
        }
    }
}

bool CloudSim::sendBlocks(std::size_t index, const std::vector<std::string>& blocks) {
    std::string payload;
    for (const std::string& block : blocks) payload += block;
    return sendFrame(index, payload, 0x82);
}

bool CloudSim::sendRaw(std::size_t index, const std::string& bytes) {
    std::shared_ptr<LiveConnection> live = liveConnection(index);
    if (!live || live->raw.impl() == nullptr || live->raw.impl()->sockfd() < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(live->sendMutex);
    try {
        live->raw.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

void CloudSim::releaseSilences() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->releasedSilences;
    }
    m_state->changed.notify_all();
}

std::size_t CloudSim::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->records.size();
}

ConnectionRecord CloudSim::connection(std::size_t index) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (index >= m_state->records.size()) {
        throw std::out_of_range("no connection " + std::to_string(index));
    }
    return m_state->records[index];
}

std::vector<ConnectionRecord> CloudSim::connections() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->records;
}

bool CloudSim::waitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& ready,
                       std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return ready(m_state->records); });
}

bool CloudSim::waitForConnections(std::size_t count, std::chrono::milliseconds limit) const {
    return waitFor([count](const std::vector<ConnectionRecord>& records) { return records.size() >= count; }, limit);
}

std::shared_ptr<LiveConnection> CloudSim::liveConnection(std::size_t index) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // An upgraded connection's session registers itself just after the 101.
    m_state->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        if (index >= m_state->records.size()) {
            return true;
        }
        const ConnectionRecord& record = m_state->records[index];
        return !record.upgraded || record.closed || m_state->live.count(index) != 0;
    });
    auto found = m_state->live.find(index);
    return found == m_state->live.end() ? nullptr : found->second;
}

bool CloudSim::sendFrame(std::size_t index, const std::string& payload, int flags) {
    std::shared_ptr<LiveConnection> live = liveConnection(index);
    if (!live) {
        return false;
    }
    std::lock_guard<std::mutex> lock(live->sendMutex);
    try {
        live->socket.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool CloudSim::sendBurst(std::size_t index, const std::vector<std::string>& payloads) {
    return sendRaw(index, encodeServerFrames(payloads));
}

bool CloudSim::dropConnection(std::size_t index) {
    std::shared_ptr<LiveConnection> live = liveConnection(index);
    if (!live) {
        return false;
    }
    // Below the TLS layer, so that no close_notify goes out.
    return ::shutdown(live->socket.impl()->sockfd(), SHUT_RDWR) == 0;
}

bool CloudSim::closeConnection(std::size_t index, uint16_t status) {
    std::shared_ptr<LiveConnection> live = liveConnection(index);
    if (!live) {
        return false;
    }
    std::lock_guard<std::mutex> lock(live->sendMutex);
    try {
        live->socket.shutdown(status);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace cloudsim
