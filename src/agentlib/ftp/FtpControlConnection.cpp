#include "agentlib/ftp/FtpControlConnection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

#include "agentlib/core/Config.h"
#include "agentlib/ftp/FtpDataTransfer.h"
#include "agentlib/ftp/FtpReports.h"
#include "agentlib/ftp/FtpSocket.h"
#include "agentlib/net/FailedLoginGuard.h"

namespace {

// While an upload runs the inactivity limit is not enforced; the control
// thread looks again this often so the limit counts from the upload's end.
constexpr int kTransferWatchMs = 1000;
// A reply may always take this long, even once the inactivity limit is
// nearly over (the "421 Timeout" itself is sent then), and with no limit set.
constexpr int64_t kShortestSendMs = 1000;
constexpr int64_t kSendWithoutLimitMs = 60000;
const char* const kGuardName = "FTP server";

bool passwordMatches(const std::string& expected, const std::string& given) {
    return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

}  // namespace

bool FtpControlConnection::sendReply(Client* client, const std::string& text) {
    std::string line = text + "\r\n";
    // A client that never reads its replies must not hold this thread past
    // the connection's own inactivity limit: the limit could then never end it.
    const int64_t limitMs = client->activityLimitMs;
    const int64_t timeoutMs =
        limitMs > 0 ? std::max(kShortestSendMs, client->lastActivity + limitMs - client->server->nowMs())
                    : kSendWithoutLimitMs;
    std::lock_guard<std::mutex> guard(client->sendLock);
    const long sent = FtpSocket::sendAll(client->controlSocket, line.data(), line.size(),
                                         static_cast<int>(std::min<int64_t>(timeoutMs, INT32_MAX)));
    if (sent == static_cast<long>(line.size())) return true;
    // The connection ends: its thread wakes from any wait and cleans up.
    FtpSocket::shutdownBoth(client->controlSocket);
    return false;
}

void FtpControlConnection::run(Client* client) {
    FtpServerCore* server = client->server;
    sendReply(client, "220 Kesto Agent Service (" + getConfigStringOr("build-version") + ").");
    client->lastActivity = server->nowMs();
    std::string line;
    while (readCommandLine(client, line)) {
        if (!dispatch(client, parseCommand(line))) break;
    }
    end(client);
}

bool FtpControlConnection::readCommandLine(Client* client, std::string& line) {
    FtpServerCore* server = client->server;
    for (;;) {
        switch (client->reader.next(line)) {
            case FtpLineReader::Scan::Line:
                return true;
            case FtpLineReader::Scan::TooLong:
                sendReply(client, "500 Command line is too long !");
                continue;
            case FtpLineReader::Scan::NeedMore:
                break;
        }
        bool loggedIn;
        {
            std::lock_guard<std::mutex> guard(server->m_usersLock);
            loggedIn = client->loggedIn;
        }
        bool transferRunning;
        int64_t passiveDeadline = 0;
        {
            std::lock_guard<std::mutex> guard(client->lock);
            transferRunning = client->transferRunning;
            if (passiveListenerWaiting(client)) passiveDeadline = client->passiveDeadlineMs;
        }
        const int64_t limitMs = static_cast<int64_t>(loggedIn ? server->m_noTransferLimitS : server->m_noLoginLimitS) * 1000;
        int timeoutMs = -1;
        if (limitMs > 0) {
            if (loggedIn && transferRunning) {
                timeoutMs = kTransferWatchMs;
            } else {
                // One millisecond more: both ends are whole milliseconds,
                // and the wait must not end before the limit has passed.
                const int64_t left = client->lastActivity + limitMs - server->nowMs() + 1;
                timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, limitMs + 1));
            }
        }
        if (passiveDeadline != 0) {
            // An unused passive listener holds one of the few data ports.
            const int64_t left = std::max<int64_t>(passiveDeadline - server->nowMs() + 1, 0);
            timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
        }
        const int ready = FtpSocket::waitReadable(client->controlSocket, timeoutMs);
        if (ready < 0) return false;
        if (ready == 0) {
            std::lock_guard<std::mutex> guard(client->lock);
            if (passiveListenerWaiting(client) && server->nowMs() > client->passiveDeadlineMs) {
                FtpSocket::closeFd(client->dataSocket);
            }
            if (limitMs <= 0 || (loggedIn && client->transferRunning)) continue;
            // Whole milliseconds on both ends: only more than the limit
            // between them is sure to be the whole limit.
            if (server->nowMs() - client->lastActivity > limitMs) {
                sendReply(client, "421 Timeout: closing control connection.");
                return false;
            }
            continue;
        }
        const long received = FtpSocket::receive(client->controlSocket, client->reader.freeSpace(), client->reader.freeLength());
        if (received <= 0) return false;
        client->reader.received(static_cast<size_t>(received));
    }
}

bool FtpControlConnection::passiveListenerWaiting(const Client* client) {
    return client->dataMode == FtpServerCore::DataMode::Passive && client->dataSocket >= 0 && !client->transferRunning;
}

bool FtpControlConnection::dispatch(Client* client, const ParsedCommand& command) {
    switch (command.command) {
        case FtpCommand::Unknown:
            sendReply(client, "500 Command not understood.");
            return true;
        case FtpCommand::QUIT:
            sendReply(client, "221 Goodbye.");
            return false;
        case FtpCommand::USER:
            user(client, command);
            return true;
        case FtpCommand::PASS:
            return pass(client, command);
        default:
            break;
    }
    bool loggedIn;
    {
        std::lock_guard<std::mutex> guard(client->server->m_usersLock);
        loggedIn = client->loggedIn;
    }
    if (!loggedIn) {
        sendReply(client, "530 Please login with USER and PASS.");
        return true;
    }
    afterLogin(client, command);
    return true;
}

void FtpControlConnection::login(Client* client) {
    client->loggedIn = true;
    ++client->user->loggedIn;
    client->lastActivity = client->server->nowMs();
    client->activityLimitMs = static_cast<int64_t>(client->server->m_noTransferLimitS) * 1000;
}

void FtpControlConnection::logout(Client* client) {
    if (client->loggedIn && client->user) {
        FtpServerCore::User* user = client->user;
        if (user->loggedIn > 0) --user->loggedIn;
        if (user->loggedIn == 0 && user->deleted) delete user;
    }
    client->user = nullptr;
    client->loggedIn = false;
    client->currentDirectory = "/";
    client->activityLimitMs = static_cast<int64_t>(client->server->m_noLoginLimitS) * 1000;
}

void FtpControlConnection::user(Client* client, const ParsedCommand& command) {
    FtpServerCore* server = client->server;
    std::unique_lock<std::mutex> lock(server->m_usersLock);
    if (client->loggedIn) logout(client);
    if (!command.hasArgument) {
        lock.unlock();
        sendReply(client, "501 Invalid number of arguments.");
        return;
    }
    client->user = server->findUser(command.argument);
    if (client->user && client->user->enabled && client->user->password.empty()) {
        login(client);
        lock.unlock();
        sendReply(client, "230 User Logged In.");
        return;
    }
    lock.unlock();
    sendReply(client, "331 Password required for this user.");
}

bool FtpControlConnection::pass(Client* client, const ParsedCommand& command) {
    FtpServerCore* server = client->server;
    ++client->passCount;
    {
        std::lock_guard<std::mutex> guard(server->m_usersLock);
        if (client->loggedIn) {
            sendReply(client, "230 User Logged In.");
            return true;
        }
    }
    if (!waitForPasswordCheck(client)) return false;
    bool failed = true;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> guard(server->m_usersLock);
        FtpServerCore::User* user = client->user;
        if (user && user->enabled) {
            if (command.hasArgument) {
                accepted = user->password.empty() || passwordMatches(user->password, command.argument);
            } else if (user->password.empty()) {
                accepted = true;
            } else {
                sendReply(client, "501 Invalid number of arguments.");
            }
        }
        if (accepted) {
            if (user->maxClients != 0 && user->loggedIn >= user->maxClients) {
                sendReply(client, "421 Too many users logged in for this account.");
            } else {
                login(client);
                failed = false;
            }
        }
    }
    const std::string source = FtpSocket::addressText(client->peerAddress);
    if (!failed) {
        FailedLoginGuard::global().succeeded(source);
        sendReply(client, "230 User Logged In.");
        return true;
    }
    // The right password refused for want of room is no guess.
    if (!accepted) FailedLoginGuard::global().failed(source, kGuardName, FailedLoginGuard::nowMs());
    server->postReport(makeFtpLog(FtpLog::LOGIN_FAILED, std::nullopt, std::nullopt));
    if (server->m_maxPasswordTries != 0 && client->passCount >= server->m_maxPasswordTries) return false;
    sendReply(client, "530 Login or password incorrect!");
    return true;
}

bool FtpControlConnection::waitForPasswordCheck(Client* client) {
    FtpServerCore* server = client->server;
    const std::string source = FtpSocket::addressText(client->peerAddress);
    FailedLoginGuard& guard = FailedLoginGuard::global();
    // The wait is the source's, not this connection's: guesses spread over
    // many connections take their turns one after another.
    const int64_t turn = guard.admit(source, FailedLoginGuard::nowMs());
    if (turn < 0) {
        sendReply(client, "421 Too many failed logins from your address; try again later.");
        return false;
    }
    const int64_t waitMs = std::max<int64_t>(turn, server->m_passwordCheckDelayMs);
    const int64_t limitMs = client->activityLimitMs;
    if (limitMs > 0 && client->lastActivity + limitMs < server->nowMs() + waitMs) {
        // The turn comes after the no-login limit: the limit wins.
        sendReply(client, "421 Timeout: closing control connection.");
        return false;
    }
    if (waitMs > 0 && !FtpSocket::waitUnlessHungUp(client->controlSocket, static_cast<int>(waitMs))) return false;
    if (guard.lockedOut(source, FailedLoginGuard::nowMs())) {
        sendReply(client, "421 Too many failed logins from your address; try again later.");
        return false;
    }
    return true;
}

void FtpControlConnection::afterLogin(Client* client, const ParsedCommand& command) {
    const std::string& arg = command.argument;
    auto needsArgument = [&] {
        if (command.hasArgument) return true;
        sendReply(client, "501 Invalid number of arguments.");
        return false;
    };
    switch (command.command) {
        case FtpCommand::NOOP:
        case FtpCommand::ALLO:
            sendReply(client, "200 NOOP Command Successful.");
            return;
        case FtpCommand::SITE:
            sendReply(client, "500 Command not understood.");
            return;
        case FtpCommand::HELP:
            sendReply(client, "500 No Help Available.");
            return;
        case FtpCommand::SYST:
            sendReply(client, "215 UNIX Type: L8");
            return;
        case FtpCommand::STRU:
            if (!needsArgument()) return;
            sendReply(client, arg == "F" ? "200 STRU Command Successful." : "504 STRU failled. Parametre not implemented");
            return;
        case FtpCommand::MODE:
            if (!needsArgument()) return;
            if (arg == "S") {
                client->transferMode = 0;
                sendReply(client, "200 MODE set to S.");
            } else if (arg == "Z") {
                sendReply(client, "502 MODE Z non-implemented.");
            } else {
                sendReply(client, "504 \"" + arg + "\": Unsupported transfer MODE.");
            }
            return;
        case FtpCommand::TYPE:
            if (!needsArgument()) return;
            if (!arg.empty() && arg[0] == 'A') {
                client->representationType = 0;
                sendReply(client, "200 ASCII transfer mode active.");
            } else if (!arg.empty() && arg[0] == 'I') {
                client->representationType = 1;
                sendReply(client, "200 Binary transfer mode active.");
            } else {
                sendReply(client, "550 Error - unknown binary mode.");
            }
            return;
        case FtpCommand::CLNT:
            if (!needsArgument()) return;
            sendReply(client, "200 Ok.");
            return;
        case FtpCommand::OPTS:
            if (!needsArgument()) return;
            sendReply(client, "501 Option not understood.");
            return;
        case FtpCommand::FEAT:
            sendReply(client, "211-Features:\r\n CLNT\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End");
            return;
        case FtpCommand::PWD:
        case FtpCommand::XPWD:
            sendReply(client, "257 \"" + client->currentDirectory + "\" is current directory.");
            return;
        case FtpCommand::CWD:
        case FtpCommand::XCWD:
            sendReply(client, "250 CWD command successful.");
            return;
        case FtpCommand::CDUP:
        case FtpCommand::XCUP:
            sendReply(client, "250 CDUP command successful.");
            return;
        case FtpCommand::MDTM:
            sendReply(client, "550 No such file or directory.");
            return;
        case FtpCommand::SIZE:
            sendReply(client, "550 No such file.");
            return;
        case FtpCommand::STAT:
            sendReply(client, command.hasArgument ? "550 Permission denied." : "211 :: Kesto Agent Service (CFtpServer)");
            return;
        case FtpCommand::LIST:
        case FtpCommand::NLST:
        case FtpCommand::RETR:
        case FtpCommand::DELE:
        case FtpCommand::RNFR:
        case FtpCommand::RNTO:
        case FtpCommand::RMD:
        case FtpCommand::XRMD:
            sendReply(client, "550 Permission denied.");
            return;
        case FtpCommand::MKD:
        case FtpCommand::XMKD: {
            bool allowed;
            {
                std::lock_guard<std::mutex> guard(client->server->m_usersLock);
                allowed = client->user && (client->user->privileges & FtpServerCore::kMayMakeDirectory);
            }
            if (!allowed) {
                sendReply(client, "550 Permission denied.");
            } else if (!command.hasArgument) {
                sendReply(client, "501 Syntax error in arguments.");
            } else {
                sendReply(client, "250 MKD command successful.");
            }
            return;
        }
        case FtpCommand::PORT:
            FtpDataTransfer::port(client, command);
            return;
        case FtpCommand::PASV:
            FtpDataTransfer::pasv(client);
            return;
        case FtpCommand::REST:
            FtpDataTransfer::rest(client, command);
            return;
        case FtpCommand::ABOR:
            FtpDataTransfer::abor(client);
            return;
        case FtpCommand::STOR:
        case FtpCommand::APPE:
        case FtpCommand::STOU:
            FtpDataTransfer::store(client, command);
            return;
        default:
            sendReply(client, "500 Command not understood.");
            return;
    }
}

void FtpControlConnection::end(Client* client) {
    FtpServerCore* server = client->server;
    const bool forceClose = getConfigIntOr("FtpService.force-close-ftp-data-sockets", 0) != 0;
    std::lock_guard<std::mutex> users(server->m_usersLock);
    std::lock_guard<std::mutex> clients(server->m_clientsLock);
    bool transferRunning;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        // The socket itself is closed with the record: a running upload may
        // still send its final reply on it.
        FtpSocket::shutdownBoth(client->controlSocket);
        transferRunning = client->transferThread;
        if (transferRunning) {
            if (forceClose) {
                client->transferAborted = true;
                FtpSocket::shutdownBoth(client->dataSocket);
            }
        } else {
            FtpSocket::closeFd(client->dataSocket);
        }
    }
    if (transferRunning) {
        client->controlThreadAlive = false;
    } else {
        server->destroyClient(client);
    }
}
