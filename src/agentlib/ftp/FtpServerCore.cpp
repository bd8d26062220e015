#include "agentlib/ftp/FtpServerCore.h"

#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include "agentlib/actor/Actor.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/ftp/FtpControlConnection.h"
#include "agentlib/ftp/FtpSocket.h"

namespace {

// Linux keeps a backlog of 0 to a queue of one: devices that connect at the
// same moment would see their SYNs dropped and wait for retransmits.
constexpr int kListenBacklog = 64;
constexpr int kDefaultMaxConnections = 200;
// One address may not take every slot, and connections that have not logged
// in (which cost a guesser nothing) get fewer of them.
constexpr int kDefaultMaxPerAddress = 50;
constexpr int kDefaultMaxPendingLoginsPerAddress = 20;
// After a failed accept for want of descriptors or memory.
constexpr int kAcceptBackoffMs = 100;

bool transientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ECONNABORTED ||
           error == EPROTO || error == EPERM;
}

}  // namespace

FtpServerCore::FtpServerCore() {
    m_random = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) | 1;
    m_acceptWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FtpServerCore::~FtpServerCore() {
    stopListening();
    for (;;) {
        User* user = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_usersLock);
            if (!m_users.empty()) user = m_users.front();
        }
        if (!user) break;
        deleteUser(user);
    }
    {
        // Connections that never logged in would otherwise stay until their
        // no-login limit, or for ever without one.
        std::unique_lock<std::mutex> lock(m_clientsLock);
        for (Client* client : m_clients) {
            FtpSocket::shutdownBoth(client->controlSocket);
            std::lock_guard<std::mutex> guard(client->lock);
            client->transferAborted = true;
            FtpSocket::shutdownBoth(client->dataSocket);
        }
        m_clientsChanged.wait(lock, [this] { return m_connectionCount == 0; });
    }
    joinAllThreads();
    if (m_acceptWake >= 0) ::close(m_acceptWake);
    m_owner.reset();
}

uint32_t FtpServerCore::random() {
    std::lock_guard<std::mutex> guard(m_randomLock);
    // xorshift64*: enough to spread data ports and file names.
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    return static_cast<uint32_t>((m_random * 2685821657736338717ULL) >> 33);
}

int64_t FtpServerCore::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool FtpServerCore::setDataPortRange(uint16_t first, uint16_t count) {
    if (first == 0 || count == 0 || static_cast<uint32_t>(first) + count > 65535) return false;
    std::lock_guard<std::mutex> guard(m_serverLock);
    m_firstDataPort = first;
    m_dataPortCount = count;
    return true;
}

std::pair<uint16_t, uint16_t> FtpServerCore::dataPortRange() {
    std::lock_guard<std::mutex> guard(m_serverLock);
    return {m_firstDataPort, m_dataPortCount};
}

bool FtpServerCore::startListening(uint32_t address, uint16_t port) {
    if (address == 0xFFFFFFFFu || port == 0) return false;
    std::unique_lock<std::mutex> lock(m_serverLock);
    if (m_listening || m_listenSocket >= 0) {
        lock.unlock();
        stopListening();
        lock.lock();
    }
    int fd = FtpSocket::tcp();
    if (fd >= 0 && FtpSocket::bindTo(fd, address, port, true) && FtpSocket::listenOn(fd, kListenBacklog)) {
        m_listenSocket = fd;
        m_listenPort = port;
        m_listening = true;
        uint64_t drained = 0;
        while (::read(m_acceptWake, &drained, sizeof drained) > 0) {
        }
    } else {
        FtpSocket::closeFd(fd);
    }
    return m_listening;
}

void FtpServerCore::stopListening() {
    std::lock_guard<std::mutex> guard(m_serverLock);
    if (m_listenSocket < 0 && !m_acceptThread.joinable()) return;
    FtpSocket::shutdownBoth(m_listenSocket);
    const uint64_t one = 1;
    if (::write(m_acceptWake, &one, sizeof one) < 0) {
        // The eventfd's counter cannot overflow from these writes; the
        // shutdown above wakes the thread as well.
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    FtpSocket::closeFd(m_listenSocket);
    m_listening = false;
    m_accepting = false;
}

bool FtpServerCore::startAccepting() {
    std::lock_guard<std::mutex> guard(m_serverLock);
    if (m_listening && !m_accepting && m_acceptWake >= 0) {
        if (m_acceptThread.joinable()) m_acceptThread.join();
        try {
            m_acceptThread = std::thread([this, fd = m_listenSocket] { acceptLoop(fd); });
            m_accepting = true;
        } catch (const std::system_error&) {
            m_accepting = false;
        }
    }
    return m_accepting;
}

bool FtpServerCore::listening() {
    std::lock_guard<std::mutex> guard(m_serverLock);
    return m_listening;
}

uint16_t FtpServerCore::listenPort() {
    std::lock_guard<std::mutex> guard(m_serverLock);
    return m_listenPort;
}

void FtpServerCore::acceptLoop(int listenSocket) {
    for (;;) {
        joinFinishedThreads();
        int which = 0;
        int ready = FtpSocket::waitReadable2(listenSocket, m_acceptWake, -1, which);
        if (ready <= 0 || which == 1) break;
        uint32_t peer = 0;
        int fd = FtpSocket::acceptFrom(listenSocket, peer);
        if (fd < 0) {
            if (transientAcceptError(errno)) {
                if (errno == EMFILE || errno == ENFILE) {
                    log(4, std::string("FTP server: cannot accept a connection: ") + std::strerror(errno));
                }
                int woke = FtpSocket::waitReadable(m_acceptWake, kAcceptBackoffMs);
                if (woke != 0) break;
                continue;
            }
            break;
        }
        if (const char* refusal = admissionRefusal(peer)) {
            // A fresh socket's buffer takes the line; never wait for it.
            FtpSocket::sendAll(fd, refusal, std::strlen(refusal), 0);
            FtpSocket::closeFd(fd);
            continue;
        }
        Client* client = newClient(fd, peer);
        if (!startThread([client] { FtpControlConnection::run(client); })) {
            std::lock_guard<std::mutex> guard(m_clientsLock);
            destroyClient(client);
        }
    }
    // The listener stays open until stopListening or startListening closes it.
    m_accepting = false;
}

const char* FtpServerCore::admissionRefusal(uint32_t peer) {
    const int32_t maxConnections = getConfigIntOr("FtpService.max-connections", kDefaultMaxConnections);
    const int32_t perAddress = getConfigIntOr("FtpService.max-connections-per-address", kDefaultMaxPerAddress);
    const int32_t pendingPerAddress =
        getConfigIntOr("FtpService.max-pending-logins-per-address", kDefaultMaxPendingLoginsPerAddress);
    std::lock_guard<std::mutex> users(m_usersLock);
    std::lock_guard<std::mutex> clients(m_clientsLock);
    if (maxConnections > 0 && m_connectionCount >= static_cast<uint32_t>(maxConnections)) {
        return "421 Too many connections.\r\n";
    }
    int32_t fromPeer = 0;
    int32_t pendingFromPeer = 0;
    for (const Client* client : m_clients) {
        if (client->peerAddress != peer) continue;
        ++fromPeer;
        if (!client->loggedIn) ++pendingFromPeer;
    }
    if ((perAddress > 0 && fromPeer >= perAddress) || (pendingPerAddress > 0 && pendingFromPeer >= pendingPerAddress)) {
        return "421 Too many connections from your address.\r\n";
    }
    return nullptr;
}

uint32_t FtpServerCore::passiveListenersOf(uint32_t peer) {
    uint32_t count = 0;
    for (Client* client : m_clients) {
        if (client->peerAddress != peer) continue;
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->dataMode == DataMode::Passive && !client->transferRunning && client->dataSocket >= 0) ++count;
    }
    return count;
}

FtpServerCore::User* FtpServerCore::addUser(const std::string& name, const std::string& password,
                                            const std::string& home) {
    if (name.empty() || name.size() > kMaxUserName || home.empty() || home.size() > kMaxHome ||
        password.size() > kMaxPassword) {
        return nullptr;
    }
    // Homes are virtual: nothing names a place on this machine's disk.
    if (home[0] != '/') return nullptr;
    std::lock_guard<std::mutex> guard(m_usersLock);
    if (findUser(name)) return nullptr;
    auto* user = new User();
    user->name = name;
    user->password = password;
    user->home = home;
    user->enabled = true;
    m_users.push_back(user);
    ++m_userCount;
    return user;
}

FtpServerCore::User* FtpServerCore::findUser(const std::string& name) {
    for (User* user : m_users) {
        if (user->name.size() == name.size() && CRYPTO_memcmp(user->name.data(), name.data(), name.size()) == 0) {
            return user;
        }
    }
    return nullptr;
}

void FtpServerCore::setUserLimits(User* user, uint8_t privileges, uint32_t maxClients) {
    std::lock_guard<std::mutex> guard(m_usersLock);
    if (privileges < 64) user->privileges = privileges;
    user->maxClients = maxClients;
}

void FtpServerCore::setUserReportId(User* user, int32_t id) {
    std::lock_guard<std::mutex> guard(m_usersLock);
    user->reportId = id;
}

void FtpServerCore::deleteUser(User* user) {
    std::lock_guard<std::mutex> users(m_usersLock);
    bool found = false;
    for (auto it = m_users.begin(); it != m_users.end(); ++it) {
        if (*it == user) {
            m_users.erase(it);
            found = true;
            break;
        }
    }
    if (!found) return;
    user->enabled = false;
    {
        std::lock_guard<std::mutex> clients(m_clientsLock);
        for (Client* client : m_clients) {
            if (client->user != user) continue;
            if (client->loggedIn) {
                FtpSocket::shutdownBoth(client->controlSocket);
                std::lock_guard<std::mutex> guard(client->lock);
                client->transferAborted = true;
                FtpSocket::shutdownBoth(client->dataSocket);
            } else {
                client->user = nullptr;
            }
        }
    }
    if (user->loggedIn == 0) {
        delete user;
    } else {
        user->deleted = true;
    }
    --m_userCount;
}

uint32_t FtpServerCore::userCount() {
    std::lock_guard<std::mutex> guard(m_usersLock);
    return m_userCount;
}

uint32_t FtpServerCore::connectionCount() {
    std::lock_guard<std::mutex> guard(m_clientsLock);
    return m_connectionCount;
}

FtpServerCore::Client* FtpServerCore::newClient(int socket, uint32_t peerAddress) {
    auto* client = new Client();
    client->server = this;
    client->controlSocket = socket;
    client->peerAddress = peerAddress;
    uint16_t port = 0;
    FtpSocket::localAddress(socket, client->localAddress, port);
    client->lastActivity = nowMs();
    client->activityLimitMs = static_cast<int64_t>(m_noLoginLimitS) * 1000;
    std::lock_guard<std::mutex> guard(m_clientsLock);
    client->position = m_clients.insert(m_clients.end(), client);
    ++m_connectionCount;
    return client;
}

void FtpServerCore::destroyClient(Client* client) {
    // Callers hold the users lock as well when the connection is logged in.
    if (client->loggedIn && client->user) {
        User* user = client->user;
        if (user->loggedIn > 0) --user->loggedIn;
        if (user->loggedIn == 0 && user->deleted) delete user;
        client->user = nullptr;
        client->loggedIn = false;
    }
    FtpSocket::closeFd(client->controlSocket);
    FtpSocket::closeFd(client->dataSocket);
    m_clients.erase(client->position);
    --m_connectionCount;
    delete client;
    m_clientsChanged.notify_all();
}

bool FtpServerCore::startThread(std::function<void()> body) {
    joinFinishedThreads();
    std::lock_guard<std::mutex> guard(m_threadsLock);
    const uint64_t id = m_nextThread++;
    try {
        m_threads.emplace(id, std::thread([this, id, body = std::move(body)] {
                              body();
                              std::lock_guard<std::mutex> done(m_threadsLock);
                              m_finishedThreads.push_back(id);
                              m_threadsChanged.notify_all();
                          }));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void FtpServerCore::joinFinishedThreads() {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> guard(m_threadsLock);
        for (uint64_t id : m_finishedThreads) {
            auto it = m_threads.find(id);
            if (it == m_threads.end()) continue;
            finished.push_back(std::move(it->second));
            m_threads.erase(it);
        }
        m_finishedThreads.clear();
    }
    for (auto& thread : finished) thread.join();
}

void FtpServerCore::joinAllThreads() {
    std::map<uint64_t, std::thread> all;
    {
        std::lock_guard<std::mutex> guard(m_threadsLock);
        all.swap(m_threads);
        m_finishedThreads.clear();
    }
    for (auto& [id, thread] : all) thread.join();
}

size_t FtpServerCore::threadCount() {
    size_t count;
    {
        std::lock_guard<std::mutex> guard(m_threadsLock);
        count = m_threads.size() - m_finishedThreads.size();
    }
    std::lock_guard<std::mutex> guard(m_serverLock);
    return count + (m_accepting ? 1 : 0);
}

void FtpServerCore::postReport(MessagePtr report) {
    if (m_owner) Actor::tell(m_owner, std::move(report), Actor::self());
}
