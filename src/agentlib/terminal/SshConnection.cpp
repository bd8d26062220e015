#include "agentlib/terminal/SshConnection.h"

#include <Poco/Exception.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/SocketUtils.h"
#include "agentlib/terminal/SshDiagnostics.h"

namespace {

SshConnection* recordOf(void** abstract) { return abstract ? static_cast<SshConnection*>(*abstract) : nullptr; }

// How long a device that was told goodbye gets to close its end.
constexpr std::chrono::milliseconds kGoodbyeReadLimit{1000};

// The device closes its end once it has read the goodbye. What it sent
// before that (a shell's last output) is read here and dropped: a socket
// closed with unread data resets the connection, and the reset can reach the
// device before it has read the goodbye, which it then never sees.
void readUntilDeviceCloses(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeReadLimit;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || SocketUtils::pollOnce(fd, POLLIN, left) == 0) return;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got == 0) return;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

}  // namespace

SshConnection::~SshConnection() {
    if (m_session) teardown();
    m_self.reset();
    m_socket.reset();
}

std::string SshConnection::errorText(const std::string& operation) const {
    char* text = nullptr;
    int length = 0;
    int number = m_session ? libssh2_session_last_error(m_session, &text, &length, 0) : 0;
    std::string message = text ? std::string(text, static_cast<size_t>(length > 0 ? length : 0)) : std::string();
    return operation + ": " + message + " (" + std::to_string(number) + ")";
}

void SshConnection::callbackLine(const std::string& text) const { sshDiagnostic(text, m_debug, m_self); }

void SshConnection::disconnectCallback(LIBSSH2_SESSION*, int reason, const char* message, int messageLength,
                                       const char*, int, void** abstract) {
    SshConnection* record = recordOf(abstract);
    if (!record) return;
    std::ostringstream line;
    line << "received disconnect from " << record->m_target.address() << " reason:" << reason << " ";
    if (message && messageLength > 0) {
        line << std::string(message, static_cast<size_t>(messageLength));
    } else {
        line << "(no message)";
    }
    record->callbackLine(line.str());
    if (record->m_connected && record->m_self) Actor::tell(record->m_self, Actor::POISON_PILL, record->m_self);
}

ssize_t SshConnection::receiveCallback(libssh2_socket_t socket, void* buffer, size_t length, int flags,
                                       void** abstract) {
    SshConnection* record = recordOf(abstract);
    if (!record) return -EBADF;
    return record->m_versionGuard.receive(socket, buffer, length, flags);
}

void SshConnection::traceHandler(LIBSSH2_SESSION*, void* context, const char* data, size_t length) {
    auto* record = static_cast<SshConnection*>(context);
    if (!record || !data) return;
    record->callbackLine(std::string(data, length));
}

void SshConnection::keyboardInteractiveCallback(const char*, int, const char* instruction, int instructionLength,
                                                int promptCount, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                                LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    SshConnection* record = recordOf(abstract);
    if (!record) return;
    const SshCredential& credential = record->m_target.credentials();
    const std::string answer = credential.has_password() ? credential.password() : std::string();
    std::ostringstream line;
    line << "host " << record->m_target.address() << " keyboard-interactive instruction "
         << (instruction && instructionLength > 0 ? std::string(instruction, static_cast<size_t>(instructionLength))
                                                  : std::string())
         << "; " << promptCount << " prompts";
    record->callbackLine(line.str());
    for (int i = 0; i < promptCount; ++i) {
        const auto* text = reinterpret_cast<const char*>(prompts[i].text);
        const auto length = static_cast<size_t>(prompts[i].length);
        record->callbackLine("\t" + (text ? std::string(text, length) : std::string()) + " (" +
                             (prompts[i].echo ? "echo" : "no echo") + ")");
        // libssh2 releases each answer with its default deallocator.
        responses[i].text = strndup(answer.data(), answer.size());
        responses[i].length = responses[i].text ? static_cast<unsigned int>(answer.size()) : 0;
    }
}

bool SshConnection::disconnectAndFree() {
    if (!m_disconnected) {
        if (libssh2_session_disconnect_ex(m_session, SSH_DISCONNECT_BY_APPLICATION, "session closed", "") != 0) {
            callbackLine(errorText("libssh2_session_disconnect"));
            return false;
        }
        m_disconnected = true;
        if (m_socket) {
            const int fd = m_socket->impl()->sockfd();
            readUntilDeviceCloses(fd);
            // The device has been told goodbye: the release must not wait on
            // the connection for the channels' close replies.
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    if (libssh2_session_free(m_session) != 0) {
        callbackLine(errorText("libssh2_session_free"));
        return false;
    }
    m_session = nullptr;
    return true;
}

void SshConnection::teardown() {
    // No cloud lines from a session that is going away.
    m_debug = false;
    BlockingSection blocking;
    try {
        if (getConfigIntOr("SshService.cleanup-blocking", 1) != 0) libssh2_session_set_blocking(m_session, 1);
        if (!disconnectAndFree()) {
            if (getConfigIntOr("SshService.cleanup-try-shutdown", 0) != 0 && m_socket) {
                callbackLine("shutting down socket before retrying cleanup");
                try {
                    m_socket->shutdown();
                } catch (const Poco::Exception&) {
                }
            }
            callbackLine("retrying cleanup");
            // A session that still cannot be released is abandoned.
            if (m_session) disconnectAndFree();
        }
    } catch (...) {
        // A destructor path: nothing may escape.
    }
    m_session = nullptr;
}
