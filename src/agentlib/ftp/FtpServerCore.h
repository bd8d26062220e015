#pragma once
// The embedded upload-only FTP server: plain threaded code outside the actor
// runtime. It owns one listening socket with its accept thread, the users,
// and one record per control connection, served by a control thread of its
// own and, during an upload, by a transfer thread. Uploaded files and
// failures go to its owner actor as Messages (id -8, no sender).
//
// Threads and sockets: a thread that must stop another thread's wait shuts
// the socket down; a descriptor is closed only by the thread that owns it
// (the accept thread's listener after it was joined, a connection's sockets
// by whichever of its threads ends last). Every thread the core starts is
// joined before the core is released.
//
// Lock order: users lock, then clients lock, then a client's lock; the server
// lock is taken alone.
//
// Hostile clients: every reply is sent within the connection's inactivity
// limit (a client that never reads cannot hold its thread); connections,
// connections not logged in and waiting passive listeners are capped per
// address; wrong passwords count against the address in the process's
// FailedLoginGuard; uploads hold their bytes in FtpUploadBudget and must keep
// a pace (see FtpDataTransfer).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"
#include "agentlib/ftp/FtpCommandLine.h"

class FtpServerCore {
public:
    static constexpr size_t kMaxUserName = 64;
    static constexpr size_t kMaxPassword = 16;
    static constexpr size_t kMaxHome = 260;
    static constexpr uint8_t kMayStore = 0x02;
    static constexpr uint8_t kMayMakeDirectory = 0x10;

    struct User {
        bool deleted = false;
        bool enabled = false;
        uint8_t privileges = 0;
        std::string name;
        std::string password;
        std::string home;
        uint32_t loggedIn = 0;
        uint32_t maxClients = 0;
        // The id the reports of this user's uploads carry (0: the core's
        // own); the tenant session's id lets it pass them on uncopied.
        int32_t reportId = 0;
    };

    enum class DataMode { None = 0, Passive = 1, Active = 2 };

    struct Client {
        FtpServerCore* server = nullptr;
        std::list<Client*>::iterator position;
        int controlSocket = -1;
        uint32_t localAddress = 0;  // network byte order
        uint32_t peerAddress = 0;   // network byte order

        // Control thread only, apart from what the comments say.
        FtpLineReader reader;
        uint32_t passCount = 0;
        std::string currentDirectory = "/";
        uint32_t transferMode = 0;
        uint32_t representationType = 0;
        // Under the users lock (login, logout, user deletion).
        bool loggedIn = false;
        User* user = nullptr;
        // Milliseconds of the steady clock.
        std::atomic<int64_t> lastActivity{0};
        // The inactivity limit that applies now (no-login or no-transfer);
        // replies must be sent within it too.
        std::atomic<int64_t> activityLimitMs{0};

        // Replies of the control and the transfer thread never interleave.
        std::mutex sendLock;

        // Under the client lock: the data side and the transfer thread.
        std::mutex lock;
        std::condition_variable transferEnded;
        int dataSocket = -1;
        DataMode dataMode = DataMode::None;
        uint32_t portAddress = 0;  // network byte order
        uint16_t dataPort = 0;
        // A passive listener waits for its connection until then (steady ms).
        int64_t passiveDeadlineMs = 0;
        int32_t restartOffset = 0;
        std::string transferPath;
        bool transferRunning = false;
        bool transferThread = false;
        // The server shut the data socket under a running upload (abort,
        // user deletion, forced close): what arrived is not the whole file.
        bool transferAborted = false;
        // Set by ABOR: its own replies stand for the upload's.
        bool abortReplied = false;
        // Under the clients lock.
        bool controlThreadAlive = true;
    };

    FtpServerCore();
    // Stops listening, deletes every user, shuts every connection down and
    // returns once all of the core's threads have ended.
    ~FtpServerCore();
    FtpServerCore(const FtpServerCore&) = delete;
    FtpServerCore& operator=(const FtpServerCore&) = delete;

    // Settings, before the core listens.
    void setMaxPasswordTries(uint32_t tries) { m_maxPasswordTries = tries; }
    void setPasswordCheckDelay(uint32_t ms) { m_passwordCheckDelayMs = ms; }
    void setNoLoginLimit(uint32_t seconds) { m_noLoginLimitS = seconds; }
    void setNoTransferLimit(uint32_t seconds) { m_noTransferLimitS = seconds; }
    // The data socket's buffer (receive buffer for uploads); 0 leaves the
    // kernel's own sizing and window tuning.
    void setDataSocketBufferSize(uint32_t bytes) { m_dataSocketBufferSize = bytes; }
    void setOwner(ActorRef owner) { m_owner = std::move(owner); }
    // How long a data connection may take to come (passive) or to connect (active).
    void setDataConnectTimeout(int ms) { m_dataConnectTimeoutMs = ms; }
    // False (nothing changed) when either is 0 or first + count exceeds 65535.
    bool setDataPortRange(uint16_t first, uint16_t count);
    std::pair<uint16_t, uint16_t> dataPortRange();

    // Address in network byte order (0: any). False when not listening after it.
    bool startListening(uint32_t address, uint16_t port);
    void stopListening();
    bool startAccepting();
    bool listening();
    uint16_t listenPort();

    // Null when refused (see the .cpp).
    User* addUser(const std::string& name, const std::string& password, const std::string& home);
    // Callers hold the users lock.
    User* findUser(const std::string& name);
    void deleteUser(User* user);
    void setUserLimits(User* user, uint8_t privileges, uint32_t maxClients);
    void setUserReportId(User* user, int32_t id);
    uint32_t userCount();
    uint32_t connectionCount();
    // Threads of the core alive now (accept, control and transfer threads).
    size_t threadCount();

private:
    friend class FtpControlConnection;
    friend class FtpDataTransfer;

    // Accept thread.
    void acceptLoop(int listenSocket);
    // Connections. The reply that refuses a new connection from `peer`, or
    // null when it is admitted.
    const char* admissionRefusal(uint32_t peer);
    // Callers hold the clients lock: passive listeners of `peer`'s
    // connections still waiting for their data connection.
    uint32_t passiveListenersOf(uint32_t peer);
    Client* newClient(int socket, uint32_t peerAddress);
    // Callers hold the clients lock; frees the record.
    void destroyClient(Client* client);
    // The core's threads are kept here until joined.
    bool startThread(std::function<void()> body);
    void joinFinishedThreads();
    void joinAllThreads();

    void postReport(MessagePtr report);
    int64_t nowMs() const;

    std::mutex m_serverLock;
    std::mutex m_usersLock;
    std::mutex m_clientsLock;
    std::condition_variable m_clientsChanged;

    std::list<User*> m_users;
    std::list<Client*> m_clients;
    uint32_t m_userCount = 0;
    uint32_t m_connectionCount = 0;

    int m_listenSocket = -1;
    // Wakes the accept thread when the listener stops.
    int m_acceptWake = -1;
    uint16_t m_dataPortCount = 900;
    uint16_t m_firstDataPort = 100;
    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_accepting{false};
    uint16_t m_listenPort = 21;
    std::thread m_acceptThread;

    uint32_t m_maxPasswordTries = 3;
    uint32_t m_passwordCheckDelayMs = 0;
    uint32_t m_noTransferLimitS = 0;
    uint32_t m_noLoginLimitS = 0;
    uint32_t m_transferBufferSize = 32768;
    uint32_t m_dataSocketBufferSize = 65536;
    int m_dataConnectTimeoutMs = 10000;
    ActorRef m_owner;

    std::mutex m_threadsLock;
    std::condition_variable m_threadsChanged;
    uint64_t m_nextThread = 0;
    std::map<uint64_t, std::thread> m_threads;
    std::vector<uint64_t> m_finishedThreads;

    std::mutex m_randomLock;
    uint64_t m_random;

public:
    // A pseudo-random number (data ports, generated file names).
    uint32_t random();
};
