#include "agentlib/ftp/FtpDataTransfer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "agentlib/core/Config.h"
#include "agentlib/ftp/FtpControlConnection.h"
#include "agentlib/ftp/FtpPaths.h"
#include "agentlib/ftp/FtpReports.h"
#include "agentlib/ftp/FtpSocket.h"
#include "agentlib/ftp/FtpUploadBudget.h"
#include "agentlib/ftp/FtpUploadBuffer.h"

namespace {

constexpr int32_t kDefaultMinFileSize = 10;
constexpr int32_t kDefaultMaxFileSize = 64 * 1024 * 1024;
// The most an upload reserves at once; a larger one grows by copying.
constexpr size_t kLargestReservation = size_t{256} << 20;
constexpr int32_t kDefaultMaxPassivePerAddress = 4;
const char* const kNoDataPort = "451 Internal error - No more data port available.";
const char* const kNoRoom = "452 Requested action not taken. Insufficient storage space in system.";
const char* const kTooSlow = "426 Connection closed; transfer aborted.";
// An upload takes its bytes of the budget this far ahead of what it received.
constexpr size_t kBudgetStep = size_t{256} << 10;
constexpr int32_t kDefaultMaxUploadDurationMs = 3600000;
constexpr int32_t kDefaultMinUploadRate = 512;
constexpr int32_t kDefaultMinUploadRateAfterMs = 30000;

// How long an upload may take: a deadline for the whole of it, and a least
// average rate once it has run for a while. A client that trickles a byte
// now and then stays clear of the silence limit; these end it.
class UploadPace {
public:
    explicit UploadPace(int64_t startMs) : m_startMs(startMs) {
        const int64_t duration = getConfigIntOr("FtpService.max-upload-duration", kDefaultMaxUploadDurationMs);
        m_deadlineMs = duration > 0 ? startMs + duration : 0;
        m_minRate = std::max(0, getConfigIntOr("FtpService.min-upload-rate", kDefaultMinUploadRate));
        m_rateFromMs = std::max(0, getConfigIntOr("FtpService.min-upload-rate-after", kDefaultMinUploadRateAfterMs));
    }

    // Milliseconds until the pace fails with `received` bytes; 0 when it has
    // failed, -1 when nothing limits it.
    int64_t msLeft(size_t received, int64_t nowMs) const {
        int64_t left = -1;
        if (m_deadlineMs != 0) left = std::max<int64_t>(0, m_deadlineMs - nowMs);
        if (m_minRate > 0) {
            // The average falls below the rate once more time has passed than
            // the bytes are worth at that rate.
            const int64_t worthMs = static_cast<int64_t>(std::min<size_t>(received, INT64_MAX / 1000) * 1000 / m_minRate);
            const int64_t failAt = m_startMs + std::max(m_rateFromMs, worthMs) + 1;
            const int64_t rateLeft = std::max<int64_t>(0, failAt - nowMs);
            left = left < 0 ? rateLeft : std::min(left, rateLeft);
        }
        return left;
    }

private:
    int64_t m_startMs;
    int64_t m_deadlineMs = 0;
    int64_t m_minRate = 0;
    int64_t m_rateFromMs = 0;
};

bool reply(FtpServerCore::Client* client, const std::string& text) {
    return FtpControlConnection::sendReply(client, text);
}

}  // namespace

void FtpDataTransfer::port(Client* client, const ParsedCommand& command) {
    bool running;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        running = client->transferRunning;
    }
    const std::optional<FtpPortArgument> parsed =
        command.hasArgument && !running ? parsePortArgument(command.argument) : std::nullopt;
    const uint32_t address = parsed ? htonl(parsed->address) : 0;
    // The server connects only back to the client itself: any other address
    // would make it a relay to hosts of the client's choosing.
    if (!parsed || address != client->peerAddress) {
        reply(client, "501 Syntax error in arguments.");
        return;
    }
    bool modeSet;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        modeSet = client->dataMode != FtpServerCore::DataMode::None;
    }
    if (modeSet) resetDataConnection(client, true);
    {
        std::lock_guard<std::mutex> guard(client->lock);
        client->portAddress = address;
        client->dataPort = parsed->port;
        client->dataMode = FtpServerCore::DataMode::Active;
    }
    reply(client, "200 PORT command successful.");
}

void FtpDataTransfer::pasv(Client* client) {
    FtpServerCore* server = client->server;
    bool running;
    bool modeSet;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        running = client->transferRunning;
        modeSet = client->dataMode != FtpServerCore::DataMode::None;
    }
    if (running) {
        reply(client, "425 You're already connected.");
        return;
    }
    if (modeSet) resetDataConnection(client, true);
    const int32_t maxPassive = getConfigIntOr("FtpService.max-passive-per-address", kDefaultMaxPassivePerAddress);
    if (maxPassive > 0) {
        std::lock_guard<std::mutex> guard(server->m_clientsLock);
        // The data ports are few: one address must leave some to the others.
        if (server->passiveListenersOf(client->peerAddress) >= static_cast<uint32_t>(maxPassive)) {
            reply(client, "425 Too many data connections waiting for your address.");
            return;
        }
    }
    int fd = FtpSocket::tcp();
    if (fd < 0) {
        reply(client, "425 Can't open data connection.");
        return;
    }
    const auto [first, count] = server->dataPortRange();
    const uint32_t start = first + server->random() % count;
    uint32_t bound = 0;
    for (uint32_t port = start; port >= first && port != 0; --port) {
        if (FtpSocket::bindTo(fd, client->localAddress, static_cast<uint16_t>(port), false)) {
            bound = port;
            break;
        }
    }
    for (uint32_t port = static_cast<uint32_t>(first) + count; bound == 0 && port > start; --port) {
        if (FtpSocket::bindTo(fd, client->localAddress, static_cast<uint16_t>(port), false)) bound = port;
    }
    if (bound == 0) {
        FtpSocket::closeFd(fd);
        server->postReport(makeFtpLog(FtpLog::DATA_CONNECTION_FAILED, std::string(kNoDataPort), std::nullopt));
        reply(client, kNoDataPort);
        return;
    }
    if (!FtpSocket::listenOn(fd, 1)) {
        FtpSocket::closeFd(fd);
        reply(client, "425 Can't open data connection.");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(client->lock);
        client->dataSocket = fd;
        client->dataMode = FtpServerCore::DataMode::Passive;
        client->dataPort = static_cast<uint16_t>(bound);
        client->passiveDeadlineMs = server->nowMs() + server->m_dataConnectTimeoutMs;
    }
    const uint32_t local = ntohl(client->localAddress);
    char text[96];
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", (local >> 24) & 0xFF,
                  (local >> 16) & 0xFF, (local >> 8) & 0xFF, local & 0xFF, (bound >> 8) & 0xFF, bound & 0xFF);
    reply(client, text);
}

void FtpDataTransfer::rest(Client* client, const ParsedCommand& command) {
    std::unique_lock<std::mutex> lock(client->lock);
    if (!command.hasArgument || client->transferRunning) {
        lock.unlock();
        reply(client, "501 Syntax error in arguments.");
        return;
    }
    client->restartOffset = parseRestMarker(command.argument);
    lock.unlock();
    reply(client, "350 REST command successful.");
}

void FtpDataTransfer::abor(Client* client) {
    bool running;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        running = client->transferRunning;
        if (running) client->abortReplied = true;
    }
    if (running) {
        resetDataConnection(client, true);
        reply(client, "426 Previous command has been finished abnormally.");
    }
    reply(client, "226 ABOR command successful.");
}

void FtpDataTransfer::store(Client* client, const ParsedCommand& command) {
    FtpServerCore* server = client->server;
    std::string home;
    std::string username;
    int32_t reportId = 0;
    bool allowed;
    {
        std::lock_guard<std::mutex> guard(server->m_usersLock);
        allowed = client->user && (client->user->privileges & FtpServerCore::kMayStore);
        if (allowed) {
            home = client->user->home;
            username = client->user->name;
            reportId = client->user->reportId;
        }
    }
    if (!allowed) {
        reply(client, "550 Permission denied.");
        return;
    }
    const size_t budget = FtpUploadBudget::limit();
    if (budget > 0 && FtpUploadBudget::global()->used() >= budget) {
        // Files already taken wait for the cloud; none is dropped for a new one.
        reply(client, kNoRoom);
        return;
    }
    std::optional<std::string> path;
    if (command.command == FtpCommand::STOU) {
        const std::string name = "file." + std::to_string(server->random() % 9999999);
        path = FtpPaths::fullPath(home, client->currentDirectory, name);
        if (path) reply(client, "150 FILE: " + name);
    } else {
        if (!command.hasArgument) {
            reply(client, "501 Syntax error in arguments.");
            return;
        }
        path = FtpPaths::fullPath(home, client->currentDirectory, command.argument);
    }
    // A path too long, or one that names no file ("/", "a/.."), would be
    // reported with no usable name.
    if (!path || FtpPaths::splitStoredPath(*path).fileName.empty()) {
        reply(client, "501 Syntax error in arguments.");
        return;
    }
    if (!openDataConnection(client, command.command)) return;
    {
        std::unique_lock<std::mutex> lock(client->lock);
        // The previous upload's thread may still be sending its reply.
        client->transferEnded.wait(lock, [client] { return !client->transferThread; });
        client->transferRunning = true;
        client->transferThread = true;
        // Offsets are never used: the whole upload is reported as received.
        if (command.command == FtpCommand::APPE) client->restartOffset = 0;
        client->transferPath = *path;
    }
    if (!server->startThread([client, username, p = *path, reportId] { storeThread(client, username, p, reportId); })) {
        {
            std::lock_guard<std::mutex> guard(client->lock);
            client->transferThread = false;
        }
        resetDataConnection(client, true);
    }
}

void FtpDataTransfer::dataConnectionFailed(Client* client, int error) {
    client->server->postReport(makeFtpLog(FtpLog::DATA_CONNECTION_FAILED, std::string(std::strerror(error)), std::nullopt));
    reply(client, "425 Can't open data connection.");
    resetDataConnection(client, true);
}

bool FtpDataTransfer::openDataConnection(Client* client, FtpCommand command) {
    FtpServerCore* server = client->server;
    FtpServerCore::DataMode mode;
    int socket;
    int64_t passiveDeadline = 0;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->transferRunning) {
            mode = FtpServerCore::DataMode::None;
            socket = -2;
        } else {
            mode = client->dataMode;
            socket = client->dataSocket;
            passiveDeadline = client->passiveDeadlineMs;
        }
    }
    if (socket == -2) {
        reply(client, "425 You're already connected.");
        return false;
    }
    if (mode == FtpServerCore::DataMode::None) {
        reply(client, "503 Bad sequence of commands.");
        return false;
    }
    if (mode == FtpServerCore::DataMode::Active) {
        reply(client, "150 Opening data channel.");
        int fd = FtpSocket::tcp();
        const int error = errno;
        std::lock_guard<std::mutex> guard(client->lock);
        FtpSocket::closeFd(client->dataSocket);
        client->dataSocket = fd;
        socket = fd;
        errno = error;
    }
    // A passive listener closed at its deadline: the wait for it is over.
    if (socket < 0 && mode == FtpServerCore::DataMode::Passive) errno = ETIMEDOUT;
    if (socket < 0 || (server->m_dataSocketBufferSize > 0 &&
                       !FtpSocket::setBufferSize(socket, command == FtpCommand::STOR,
                                                 static_cast<int>(server->m_dataSocketBufferSize)))) {
        dataConnectionFailed(client, socket < 0 ? errno : errno);
        return false;
    }
    if (mode == FtpServerCore::DataMode::Passive) {
        // Only the client itself may connect: a connection from any other
        // host is closed and the wait goes on.
        const int64_t deadline = passiveDeadline;
        for (;;) {
            const int64_t left = deadline - server->nowMs();
            const int ready =
                left > 0 ? FtpSocket::waitAcceptable(socket, client->controlSocket, static_cast<int>(left)) : 0;
            if (ready <= 0) {
                dataConnectionFailed(client, ready == 0 ? ETIMEDOUT : errno);
                return false;
            }
            uint32_t peer = 0;
            int accepted = FtpSocket::acceptFrom(socket, peer);
            if (accepted < 0) {
                if (errno == ECONNABORTED || errno == EAGAIN) continue;
                dataConnectionFailed(client, errno);
                return false;
            }
            if (peer != client->peerAddress) {
                FtpSocket::closeFd(accepted);
                continue;
            }
            std::lock_guard<std::mutex> guard(client->lock);
            FtpSocket::closeFd(client->dataSocket);
            client->dataSocket = accepted;
            break;
        }
        reply(client, "150 Connection accepted.");
        return true;
    }
    const auto [first, count] = server->dataPortRange();
    const uint16_t localPort = static_cast<uint16_t>(first + server->random() % count);
    uint32_t target;
    uint16_t targetPort;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        target = client->portAddress;
        targetPort = client->dataPort;
    }
    if (!FtpSocket::bindTo(socket, client->localAddress, localPort, true) ||
        !FtpSocket::connectWithin(socket, target, targetPort, server->m_dataConnectTimeoutMs)) {
        dataConnectionFailed(client, errno);
        return false;
    }
    return true;
}

void FtpDataTransfer::clearDataSide(Client* client) {
    FtpSocket::closeFd(client->dataSocket);
    client->transferPath.clear();
    client->restartOffset = 0;
    client->transferRunning = false;
    client->dataMode = FtpServerCore::DataMode::None;
}

void FtpDataTransfer::resetDataConnection(Client* client, bool wait) {
    std::unique_lock<std::mutex> lock(client->lock);
    if (client->transferThread) {
        // The upload's thread owns the socket while it runs: it is woken,
        // and closes the socket itself.
        client->transferAborted = true;
        FtpSocket::shutdownBoth(client->dataSocket);
        if (!wait) return;
        client->transferEnded.wait(lock, [client] { return !client->transferThread; });
    }
    clearDataSide(client);
}

void FtpDataTransfer::storeThread(Client* client, std::string username, std::string path, int32_t reportId) {
    FtpServerCore* server = client->server;
    int socket;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        socket = client->dataSocket;
    }
    auto hold = std::make_shared<FtpUploadBudget::Hold>(FtpUploadBudget::global());
    const size_t budget = FtpUploadBudget::limit();
    FtpMsg* ftp = nullptr;
    auto report = makeFtpUploadMessage(kFtpEndpointId, hold, ftp);
    // Under the session's id the session passes the file on as it is; the
    // context keeps the core's id either way.
    if (reportId != 0) report->id = reportId;
    FtpUploaded* uploaded = ftp->mutable_ftp_uploaded();
    const uint32_t peer = client->peerAddress;
    uploaded->mutable_client()->set_addr(std::string(reinterpret_cast<const char*>(&peer), 4));
    const FtpPaths::FileNames names = FtpPaths::splitStoredPath(path);
    uploaded->set_file_name(names.fileName);
    uploaded->set_directory(names.directory);
    uploaded->set_username(username);

    const int64_t maxFileSize = getConfigIntOr("FtpService.max-file-size", kDefaultMaxFileSize);
    std::string& content = *uploaded->mutable_content();
    // Past the cap by one byte at most: enough to know it was passed.
    const size_t cap = maxFileSize > 0 ? static_cast<size_t>(maxFileSize) + 1 : content.max_size();
    FtpUploadBuffer buffer(content, server->m_transferBufferSize, cap, std::min(cap, kLargestReservation));
    size_t received = 0;
    int error = 0;
    // A client that opens the data connection and then goes silent would
    // hold this thread, and with it the control connection (whose idle limit
    // waits while a transfer runs), for ever: silence as long as the
    // no-transfer limit fails the upload.
    const int silenceMs = server->m_noTransferLimitS > 0 ? static_cast<int>(server->m_noTransferLimitS) * 1000 : -1;
    const UploadPace pace(server->nowMs());
    const char* failureReply = "550 Can't store file.";
    for (;;) {
        const int64_t paceLeft = pace.msLeft(received, server->nowMs());
        // Which limit ends the wait if nothing comes: the pace's or the silence's.
        const bool paceFirst = paceLeft >= 0 && (silenceMs < 0 || paceLeft <= silenceMs);
        const int wait = paceFirst ? static_cast<int>(std::min<int64_t>(paceLeft, INT32_MAX)) : silenceMs;
        const int ready = wait == 0 ? 0 : FtpSocket::waitReadable(socket, wait);
        if (ready < 0) {
            error = errno;
            break;
        }
        if (ready == 0) {
            error = ETIMEDOUT;
            if (paceFirst) failureReply = kTooSlow;
            break;
        }
        size_t room = 0;
        try {
            room = buffer.roomAfter(received);
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
            break;
        } catch (const std::length_error&) {
            error = ENOMEM;
            break;
        }
        if (room == 0) {
            error = EFBIG;
            break;
        }
        // The bytes are held in the budget before they are received.
        room = std::min(room, kBudgetStep);
        if (!hold->growTo(received + room, budget)) {
            error = ENOSPC;
            failureReply = kNoRoom;
            break;
        }
        const long n = FtpSocket::receive(socket, content.data() + received, room);
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        received += static_cast<size_t>(n);
        if (maxFileSize > 0 && received > static_cast<size_t>(maxFileSize)) {
            error = EFBIG;
            break;
        }
    }
    bool replyOwnedByAbort = false;
    {
        // The data side is free again before the final reply: a client sends
        // its next PASV or STOR as soon as it reads that reply.
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->transferAborted && error == 0) error = ECONNABORTED;
        replyOwnedByAbort = client->abortReplied;
        clearDataSide(client);
        client->lastActivity = server->nowMs();
    }
    const int32_t minFileSize = getConfigIntOr("FtpService.min-file-size", kDefaultMinFileSize);
    if (error == 0 && received < static_cast<size_t>(std::max(minFileSize, 0))) error = EFBIG;
    if (error == 0) {
        buffer.finish(received);
        hold->shrinkTo(received);
        reply(client, "226 Transfer complete.");
    } else {
        content.clear();
        content.shrink_to_fit();
        hold->shrinkTo(0);
        FtpLog* failure = ftp->mutable_ftp_log();  // drops the upload
        failure->set_code(FtpLog::UPLOADING_FAILED);
        failure->set_cause(std::strerror(error));
        failure->set_username(username);
        if (!replyOwnedByAbort) reply(client, failureReply);
    }
    server->postReport(std::move(report));

    std::lock_guard<std::mutex> users(server->m_usersLock);
    std::lock_guard<std::mutex> clients(server->m_clientsLock);
    bool controlAlive;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        client->transferThread = false;
        client->transferAborted = false;
        client->abortReplied = false;
        controlAlive = client->controlThreadAlive;
        client->transferEnded.notify_all();
    }
    if (controlAlive) {
        client->lastActivity = server->nowMs();
    } else {
        server->destroyClient(client);
    }
}
