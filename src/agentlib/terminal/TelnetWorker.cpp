#include "agentlib/terminal/TelnetWorker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/FailedLoginGuard.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "agentlib/terminal/PipeReader.h"

namespace {

constexpr char kPrompt[] = "Password: ";
constexpr char kGuardName[] = "debug shell";
constexpr char kLockedOut[] = "Too many failed logins; try again later\r\n";

// The password's turn has come (see FailedLoginGuard).
constinit const NamedTick kPasswordTurn{"PasswordTurn"};

void keepAlive(int fd) {
    const int on = 1;
    const int idle = TelnetWorker::kKeepAliveIdleS;
    const int interval = TelnetWorker::kKeepAliveIntervalS;
    const int count = TelnetWorker::kKeepAliveCount;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Equal texts, compared in time that depends on neither text's content.
bool samePassword(const std::string& typed, const std::string& expected) {
    unsigned char a[SHA256_DIGEST_LENGTH];
    unsigned char b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(typed.data()), typed.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

Props TelnetWorker::props(std::shared_ptr<Poco::Net::StreamSocket> socket) {
    return Props([socket]() -> Actor* { return new TelnetWorker(socket); });
}

TelnetWorker::TelnetWorker(std::shared_ptr<Poco::Net::StreamSocket> socket) : m_socket(std::move(socket)) {}

TelnetWorker::~TelnetWorker() = default;

void TelnetWorker::preStart() {
    if (getConfigStringOr("TelnetService.password").empty()) {
        if (logLevel() >= 6) log(6, "no debug-shell password configured; closing debug connection");
        endConnection();
        return;
    }
    m_input.setEcho(false);
    keepAlive(pocoSockfd(*m_socket));
    try {
        m_source = m_socket->peerAddress().host().toString();
    } catch (const Poco::Exception&) {
        endConnection();
        return;
    }
    const int loginTimeoutMs = std::max(1, getConfigIntOr("TelnetService.login-timeout", kDefaultLoginTimeoutMs));
    m_loginDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(loginTimeoutMs);
    if (!sendText(kPrompt)) return;
    waitForInput();
}

void TelnetWorker::waitForInput() {
    if (m_loggedIn && getConfigIntOr("TelnetService.idle-timeout", kDefaultIdleTimeoutMs) <= 0) {
        SelecterBase::select(m_socket, 1, -1);
        return;
    }
    const auto deadline = m_loggedIn ? m_idleDeadline : m_loginDeadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    SelecterBase::select(m_socket, 1, std::max<long long>(1, left.count()));
}

void TelnetWorker::postStop() {
    if (m_process) {
        BlockingSection blocking;
        m_process->terminate();
    }
}

void TelnetWorker::terminated() {
    // The PipeReader ended: the shell's output is over.
    endConnection();
}

void TelnetWorker::endConnection() {
    if (m_ending) return;
    m_ending = true;
    if (m_process) {
        BlockingSection blocking;
        m_process->terminate();
    }
    // Ends the client's connection even while the PipeReader still holds it.
    try {
        m_socket->shutdown();
    } catch (...) {
    }
    tell(self(), POISON_PILL, self());
}

bool TelnetWorker::sendText(const std::string& bytes) {
    if (bytes.empty()) return true;
    // One send; what a full socket does not take now is not sent again.
    ssize_t n;
    do {
        n = ::send(pocoSockfd(*m_socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (logLevel() >= 6) log(6, std::string("receive failed: ") + std::strerror(errno));
        endConnection();
        return false;
    }
    return true;
}

bool TelnetWorker::writeToShell(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_process->input(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (logLevel() >= 6) log(6, std::string("receive failed: ") + std::strerror(n < 0 ? errno : EPIPE));
            endConnection();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void TelnetWorker::startShell() {
    const std::string argument = config().getString("agent-shell-arg");
    const std::string program = config().getString("agent-exe");
    m_process = std::make_unique<ShellProcess>(program, argument);
    watch(actorOf(PipeReader::props(m_process->output(), m_socket), "PipeReader"));
}

bool TelnetWorker::handleLine(std::string line) {
    if (m_loggedIn) return writeToShell(line);
    line.pop_back();  // the LF
    // Guesses from one address take their turns one after another, over
    // every connection and the FTP server alike.
    const int64_t turn = FailedLoginGuard::global().admit(m_source, FailedLoginGuard::nowMs());
    if (turn < 0) {
        sendText(kLockedOut);
        endConnection();
        return false;
    }
    if (turn == 0) return checkPassword(line);
    m_waitingPassword = std::move(line);
    m_waitingTurn = true;
    tellAfter(self(), kPasswordTurn(), turn, self());
    return true;
}

bool TelnetWorker::checkPassword(const std::string& typed) {
    FailedLoginGuard& guard = FailedLoginGuard::global();
    if (guard.lockedOut(m_source, FailedLoginGuard::nowMs())) {
        sendText(kLockedOut);
        endConnection();
        return false;
    }
    const std::string expected = getConfigStringOr("TelnetService.password");
    if (samePassword(typed, expected) && !expected.empty()) {
        guard.succeeded(m_source);
        m_loggedIn = true;
        m_input.setEcho(true);
        const int idleMs = getConfigIntOr("TelnetService.idle-timeout", kDefaultIdleTimeoutMs);
        m_idleDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(idleMs, 1));
        try {
            startShell();
        } catch (const std::exception& e) {
            if (logLevel() >= 6) log(6, std::string("debug shell could not start: ") + e.what());
            endConnection();
            return false;
        }
        return true;
    }
    if (logLevel() >= 4) log(4, "wrong debug-shell password from " + m_source);
    guard.failed(m_source, kGuardName, FailedLoginGuard::nowMs());
    if (--m_triesLeft <= 0) {
        sendText("Login incorrect\r\n");
        endConnection();
        return false;
    }
    return sendText(std::string("Login incorrect\r\n") + kPrompt);
}

bool TelnetWorker::handleQueued() {
    if (m_loggedIn) {
        // The echo of everything read goes out before the shell sees any of
        // its lines: the shell's prompt for one line must not land inside
        // the echo of the next.
        std::string echo;
        for (const TelnetInput::Action& action : m_queued) {
            if (action.kind == TelnetInput::Action::ECHO) echo += action.bytes;
        }
        if (!sendText(echo)) return false;
        std::erase_if(m_queued, [](const TelnetInput::Action& a) { return a.kind == TelnetInput::Action::ECHO; });
    }
    while (!m_queued.empty() && !m_waitingTurn) {
        TelnetInput::Action action = std::move(m_queued.front());
        m_queued.pop_front();
        const bool ok = action.kind == TelnetInput::Action::ECHO ? sendText(action.bytes)
                                                                  : handleLine(std::move(action.bytes));
        if (!ok || m_ending) return false;
    }
    return true;
}

void TelnetWorker::receiveSingleton(const MessagePtr& message) {
    if (message != kPasswordTurn() || !m_waitingTurn || m_ending) return;
    m_waitingTurn = false;
    {
        BlockingSection blocking;
        if (!checkPassword(m_waitingPassword) || !handleQueued()) return;
    }
    if (!m_waitingTurn) waitForInput();
}

void TelnetWorker::receive(const SelecterMessage& message) {
    if ((message.has_ops() && message.ops() < 0) || m_ending || m_waitingTurn) return;
    const bool timedOut = !message.has_ops() || message.ops() == 0;
    const auto now = std::chrono::steady_clock::now();
    if (!m_loggedIn && timedOut && now >= m_loginDeadline) {
        // A peer that never finishes the login must not keep a connection slot.
        if (logLevel() >= 4) log(4, "debug-shell login timed out");
        sendText("\r\nLogin timed out\r\n");
        endConnection();
        return;
    }
    if (m_loggedIn && timedOut && now >= m_idleDeadline &&
        getConfigIntOr("TelnetService.idle-timeout", kDefaultIdleTimeoutMs) > 0) {
        // A client gone quiet, or gone with its host, must not keep its shell
        // and one of the few connection slots.
        if (logLevel() >= 4) log(4, "debug shell from " + m_source + " idle too long; closing");
        sendText("\r\nIdle limit reached\r\n");
        endConnection();
        return;
    }
    std::vector<char> buffer(kReadSize);
    const int fd = pocoSockfd(*m_socket);
    {
        BlockingSection blocking;
        while (!m_waitingTurn) {
            ssize_t n;
            do {
                n = ::recv(fd, buffer.data(), buffer.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n == 0) {
                if (logLevel() >= 6) log(6, "remote closed connection");
                endConnection();
                return;
            }
            if (n < 0) {
                if (logLevel() >= 6) log(6, std::string("receive failed: ") + std::strerror(errno));
                endConnection();
                return;
            }
            if (m_loggedIn) {
                const int idleMs = getConfigIntOr("TelnetService.idle-timeout", kDefaultIdleTimeoutMs);
                m_idleDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(idleMs, 1));
            }
            for (TelnetInput::Action& action : m_input.feed(buffer.data(), static_cast<size_t>(n))) {
                m_queued.push_back(std::move(action));
            }
            if (!handleQueued()) return;
        }
    }
    // While a password waits for its turn nothing more is read.
    if (!m_waitingTurn) waitForInput();
}
