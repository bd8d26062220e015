#include "agentlib/terminal/PipeReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/PollEngine.h"
#include "agentlib/net/SelecterBase.h"

namespace {
}  // namespace

Props PipeReader::props(std::shared_ptr<Poco::Net::StreamSocket> output,
                        std::shared_ptr<Poco::Net::StreamSocket> socket) {
    return Props([output, socket]() -> Actor* { return new PipeReader(output, socket); });
}

PipeReader::PipeReader(std::shared_ptr<Poco::Net::StreamSocket> output, std::shared_ptr<Poco::Net::StreamSocket> socket)
    : m_pipe(std::move(output)), m_socket(std::move(socket)) {}

void PipeReader::preStart() { pump(); }

void PipeReader::receive(const SelecterMessage& message) {
    if (message.has_ops() && message.ops() < 0) return;
    const bool timedOut = !message.has_ops() || message.ops() == 0;
    if (m_waitingToSend && timedOut) {
        return fail("client took no output for " + std::to_string(sendTimeoutMs()) + " ms");
    }
    pump();
}

int PipeReader::sendTimeoutMs() const {
    return std::max(1, getConfigIntOr("TelnetService.send-timeout", kDefaultSendTimeoutMs));
}

void PipeReader::fail(const std::string& reason) {
    if (logLevel() >= 6) log(6, "pipereader failed: " + reason);
    tell(self(), POISON_PILL, self());
}

void PipeReader::pump() {
    const int socketFd = pocoSockfd(*m_socket);
    const int pipeFd = pocoSockfd(*m_pipe);
    std::vector<char> chunk(kReadSize);
    m_waitingToSend = false;
    for (;;) {
        while (m_sent < m_buffer.size()) {
            const ssize_t n = ::send(socketFd, m_buffer.data() + m_sent, m_buffer.size() - m_sent, MSG_NOSIGNAL);
            if (n > 0) {
                m_sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Any progress starts the wait afresh: only a client that
                // takes nothing at all for the whole limit is dropped.
                SelecterBase::select(m_socket, PollEngine::WRITE, sendTimeoutMs());
                m_waitingToSend = true;
                return;
            }
            return fail(std::strerror(n < 0 ? errno : EPIPE));
        }
        m_buffer.clear();
        m_sent = 0;
        ssize_t n;
        do {
            n = ::recv(pipeFd, chunk.data(), chunk.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            if (logLevel() >= 6) log(6, "shell process exited");
            tell(self(), POISON_PILL, self());
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            SelecterBase::select(m_pipe, PollEngine::READ, -1);
            return;
        }
        if (n < 0) return fail(std::strerror(errno));
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[static_cast<size_t>(i)] == '\n') m_buffer.push_back('\r');
            m_buffer.push_back(chunk[static_cast<size_t>(i)]);
        }
    }
}
