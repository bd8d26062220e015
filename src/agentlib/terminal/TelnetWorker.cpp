#include "agentlib/terminal/TelnetWorker.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/terminal/PipeReader.h"

namespace {

constexpr char kPrompt[] = "Password: ";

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
    const int loginTimeoutMs = std::max(1, getConfigIntOr("TelnetService.login-timeout", kDefaultLoginTimeoutMs));
    m_loginDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(loginTimeoutMs);
    if (!sendText(kPrompt)) return;
    waitForInput();
}

void TelnetWorker::waitForInput() {
    if (m_loggedIn) {
        SelecterBase::select(m_socket, 1, -1);
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_loginDeadline -
                                                                            std::chrono::steady_clock::now());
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
    if (samePassword(line, getConfigStringOr("TelnetService.password")) &&
        !getConfigStringOr("TelnetService.password").empty()) {
        m_loggedIn = true;
        m_input.setEcho(true);
        try {
            startShell();
        } catch (const std::exception& e) {
            if (logLevel() >= 6) log(6, std::string("debug shell could not start: ") + e.what());
            endConnection();
            return false;
        }
        return true;
    }
    if (logLevel() >= 4) log(4, "wrong debug-shell password from " + m_socket->peerAddress().toString());
    if (--m_triesLeft <= 0) {
        sendText("Login incorrect\r\n");
        endConnection();
        return false;
    }
    return sendText(std::string("Login incorrect\r\n") + kPrompt);
}

void TelnetWorker::receive(const SelecterMessage& message) {
    if ((message.has_ops() && message.ops() < 0) || m_ending) return;
    if (!m_loggedIn && (!message.has_ops() || message.ops() == 0) &&
        std::chrono::steady_clock::now() >= m_loginDeadline) {
        // A peer that never finishes the login must not keep a connection slot.
        if (logLevel() >= 4) log(4, "debug-shell login timed out");
        sendText("\r\nLogin timed out\r\n");
        endConnection();
        return;
    }
    std::vector<char> buffer(kReadSize);
    const int fd = pocoSockfd(*m_socket);
    {
        BlockingSection blocking;
        for (;;) {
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
            for (TelnetInput::Action& action : m_input.feed(buffer.data(), static_cast<size_t>(n))) {
                const bool ok = action.kind == TelnetInput::Action::ECHO ? sendText(action.bytes)
                                                                          : handleLine(std::move(action.bytes));
                if (!ok || m_ending) return;
            }
        }
    }
    waitForInput();
}
