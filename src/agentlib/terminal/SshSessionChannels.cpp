// The channel half of SshSession: the channel table, each channel's steps,
// and the readiness loop that carries them and the keepalive.

#include <algorithm>
#include <vector>

#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/terminal/SshSession.h"

namespace {

constexpr char kNoConnection[] = "no SSH connection";
constexpr char kTooManyChannels[] = "too many channels";
constexpr char kTooManyQueued[] = "too many queued requests";

bool connectionLost(int code) {
    return code == LIBSSH2_ERROR_SOCKET_RECV || code == LIBSSH2_ERROR_SOCKET_DISCONNECT ||
           code == LIBSSH2_ERROR_SOCKET_SEND;
}

}  // namespace

std::shared_ptr<Message> SshSession::newChannelMessage(int32_t id) const {
    auto message = newMessage(m_sessionId);
    message->protocol.mutable_v1()->mutable_ssh()->mutable_channel_message()->set_id(id);
    return message;
}

std::shared_ptr<Message> SshSession::channelFailure(int32_t id, const std::string& text) const {
    auto message = newChannelMessage(id);
    message->protocol.mutable_v1()->mutable_ssh()->mutable_channel_message()->mutable_msg()->set_channel_failed_with_reason(
        text);
    return message;
}

void SshSession::channelCase(const SshChannelMessage& message) {
    const int32_t id = message.id();
    const SshMsg& inner = message.msg();
    auto found = m_channels.find(id);
    const bool known = found != m_channels.end();
    // Without a connection there is no libssh2 session to call.
    // A session refused for its host key says so where the answer has room.
    const std::string noConnection = m_refusal.empty() ? kNoConnection : std::string(kNoConnection) + ": " + m_refusal;
    auto refuse = [&](const char* unknownText) {
        tell(m_agent, channelFailure(id, connectionUsable() ? std::string(unknownText) : noConnection), self());
    };
    switch (inner.msg_case()) {
        case SshMsg::kCreateChannel:
            if (!connectionUsable()) return refuse(kNoConnection);
            if (known) {
                if (logLevel() >= 3) {
                    log(3, "cloud attempted CreateChannel(" + std::to_string(id) + ") but that channel already exists");
                }
                stopSelf();
                return;
            }
            if (m_channels.size() >= m_maxChannels) {
                if (logLevel() >= 4) {
                    log(4, "cloud attempted CreateChannel(" + std::to_string(id) + ") beyond " +
                               std::to_string(m_maxChannels) + " channels");
                }
                tell(m_agent, channelFailure(id, kTooManyChannels), self());
                return;
            }
            m_channels.emplace(id, SshChannel());
            return runChannel(id);
        case SshMsg::kCreateChannelWithAuth:
            tell(m_agent, channelFailure(id, "CreateChannelWithAuth no longer allowed"), self());
            return;
        case SshMsg::kCloseChannel:
            if (!known || !connectionUsable()) return refuse("no such channel for close");
            found->second.state = SshChannel::CLOSING;
            if (channelOp(id, READ | WRITE)) doSelect();
            return;
        case SshMsg::kExecuteCommand: {
            if (!known || !connectionUsable()) return refuse("no such channel for exec");
            if (inner.execute_command().empty()) return;
            return queueRequest(id, found->second);
        }
        case SshMsg::kWindowChange: {
            if (!known || !connectionUsable()) return refuse("no such channel for winchange");
            return queueRequest(id, found->second);
        }
        case SshMsg::kChannelCreated:
        case SshMsg::kResult:
            tell(m_agent, currentMessage(), self());
            return;
        case SshMsg::kChannelFailed:
        case SshMsg::kChannelFailedWithReason: {
            if (!known) return;
            SshChannel& channel = found->second;
            if (channel.state == SshChannel::CLOSING) return;
            const bool wasOpening = channel.state == SshChannel::OPENING;
            channel.state = SshChannel::CLOSING;
            channel.failing = false;
            if (!wasOpening) runChannel(id);
            tell(m_agent, currentMessage(), self());
            return;
        }
        default:
            return unhandled();
    }
}

void SshSession::queueRequest(int32_t id, SshChannel& channel) {
    if (channel.pending.size() >= m_maxQueuedRequests) {
        // The device stopped taking input: fail the channel once, as a
        // write error does, rather than holding ever more of the cloud's
        // requests.
        if (channel.failing || channel.state == SshChannel::CLOSING) return;
        if (logLevel() >= 4) {
            log(4, "channel " + std::to_string(id) + " has " + std::to_string(channel.pending.size()) +
                       " requests queued; failing it");
        }
        channel.failing = true;
        tell(self(), channelFailure(id, kTooManyQueued), self());
        return;
    }
    const bool wasEmpty = channel.pending.empty();
    channel.pending.push_back(currentMessage());
    if (wasEmpty) runChannel(id);
}

void SshSession::runChannel(int32_t id) {
    if (!connectionUsable()) return;
    const bool goOn = channelOp(id, READ | WRITE);
    readOtherChannels(id);
    if (!connectionUsable()) return;
    const bool anyOpen = std::any_of(m_channels.begin(), m_channels.end(),
                                     [](const auto& entry) { return entry.second.state == SshChannel::OPEN; });
    if (goOn || anyOpen) doSelect();
}

void SshSession::readOtherChannels(int32_t except) {
    std::vector<int32_t> ids;
    for (const auto& [id, channel] : m_channels) {
        if (id != except && channel.state == SshChannel::OPEN && !channel.failing) ids.push_back(id);
    }
    for (int32_t id : ids) {
        if (!connectionUsable()) return;
        auto it = m_channels.find(id);
        if (it == m_channels.end()) continue;
        if (readChannels(id, it->second, 0)) readChannels(id, it->second, 1);
    }
}

bool SshSession::channelOp(int32_t id, int ops) {
    auto it = m_channels.find(id);
    if (it == m_channels.end() || !connectionUsable()) return false;
    SshChannel& channel = it->second;
    if (channel.failing) return false;
    LIBSSH2_SESSION* session = m_connection.m_session;
    const std::string name = std::to_string(id);
    if (channel.state == SshChannel::OPENING) {
        channel.handle = libssh2_channel_open_ex(session, "session", sizeof("session") - 1, kChannelWindow,
                                                 kChannelPacket, nullptr, 0);
        if (!channel.handle) {
            const int code = libssh2_session_last_errno(session);
            if (code == LIBSSH2_ERROR_EAGAIN) return true;
            return handleChannelError(id, code, "libssh2_channel_open_session", true);
        }
        diagnostic("channel " + name + " opened");
        channel.state = SshChannel::REQUESTING_PTY;
    }
    if (channel.state == SshChannel::REQUESTING_PTY) {
        const int rc = libssh2_channel_request_pty_ex(channel.handle, "vanilla", sizeof("vanilla") - 1, nullptr, 0,
                                                      80, 24, 0, 0);
        if (rc == LIBSSH2_ERROR_EAGAIN) return true;
        if (rc < 0) {
            reportError("libssh2_channel_request_pty");
        } else {
            diagnostic("channel " + name + " pty acquired");
        }
        channel.state = SshChannel::STARTING_SHELL;
    }
    if (channel.state == SshChannel::STARTING_SHELL) {
        const int rc =
            libssh2_channel_process_startup(channel.handle, "shell", sizeof("shell") - 1, nullptr, 0);
        if (rc < 0) return handleChannelError(id, rc, "libssh2_channel_shell", true);
        auto created = newChannelMessage(id);
        created->protocol.mutable_v1()->mutable_ssh()->mutable_channel_message()->mutable_msg()->mutable_channel_created();
        tell(self(), created, self());
        diagnostic("channel " + name + " shell acquired");
        channel.state = SshChannel::OPEN;
    }
    if (channel.state == SshChannel::OPEN) {
        if ((ops & WRITE) && !writeQueue(id, channel)) return false;
        // Reads also follow a write: libssh2 takes incoming packets off the
        // socket while it writes, and the socket will not turn readable for
        // them again.
        if (ops & (READ | WRITE)) {
            if (!readChannels(id, channel, 0)) return false;
            if (!readChannels(id, channel, 1)) return false;
        }
        return true;
    }
    if (channel.state == SshChannel::CLOSING) {
        if (channel.handle) {
            const int rc = libssh2_channel_close(channel.handle);
            if (rc == LIBSSH2_ERROR_EAGAIN) return true;
            if (rc < 0) diagnostic("libssh2_channel_close: error " + std::to_string(rc));
        }
        m_channels.erase(it);
        return false;
    }
    return true;
}

bool SshSession::readChannels(int32_t id, SshChannel& channel, int stream) {
    static thread_local std::vector<char> buffer(kReadSize);
    while (windowOpen()) {
        const ssize_t n = libssh2_channel_read_ex(channel.handle, stream, buffer.data(), kReadSize);
        if (n > 0) {
            auto message = newChannelMessage(id);
            message->protocol.mutable_v1()->mutable_ssh()->mutable_channel_message()->mutable_msg()->set_result(
                buffer.data(), static_cast<size_t>(n));
            if (m_windowSize > 0) {
                // Released by the cloud link once it has sent the piece (or
                // dropped it): the next piece waits for the window.
                message->ackTo = self();
                ++m_outstanding;
            }
            tell(self(), message, self());
            continue;
        }
        if (n == 0) return true;
        return handleChannelError(id, static_cast<int>(n), "libssh2_channel_read", false);
    }
    return true;
}

bool SshSession::writeQueue(int32_t id, SshChannel& channel) {
    while (!channel.pending.empty()) {
        const SshMsg& inner = channel.pending.front()->v1().ssh().channel_message().msg();
        if (inner.has_execute_command()) {
            const std::string& command = inner.execute_command();
            ACTOR_ASSERT(channel.nextIndex < command.size());
            const ssize_t n = libssh2_channel_write_ex(channel.handle, 0, command.data() + channel.nextIndex,
                                                       command.size() - channel.nextIndex);
            if (n <= 0) return handleChannelError(id, static_cast<int>(n), "libssh2_channel_write", false);
            channel.nextIndex += static_cast<size_t>(n);
            if (channel.nextIndex >= command.size()) {
                channel.pending.pop_front();
                channel.nextIndex = 0;
            }
        } else if (inner.has_window_change()) {
            const SshWindowChange& size = inner.window_change();
            const int rc = libssh2_channel_request_pty_size_ex(channel.handle, size.cols(), size.rows(), size.width(),
                                                               size.height());
            if (rc >= 0) {
                channel.pending.pop_front();
                channel.ptySizeRefusals = 0;
                continue;
            }
            if (rc == LIBSSH2_ERROR_EAGAIN) return true;
            // Tried again at the next readiness report, not in a loop here.
            if (++channel.ptySizeRefusals < kMaxPtySizeRefusals) return true;
            if (logLevel() >= 4) {
                log(4, "window_change for channel " + std::to_string(id) + " dropped after " +
                           std::to_string(kMaxPtySizeRefusals) + " refusals: " +
                           m_connection.errorText("libssh2_channel_request_pty_size"));
            }
            channel.pending.pop_front();
            channel.ptySizeRefusals = 0;
        } else {
            ACTOR_ASSERT(false);
        }
    }
    return true;
}

bool SshSession::handleChannelError(int32_t id, int code, const std::string& operation, bool opening) {
    if (code == LIBSSH2_ERROR_EAGAIN) return true;
    if (connectionLost(code)) {
        reportError(operation);
        stopSelf();
        return false;
    }
    const bool anyOpen = std::any_of(m_channels.begin(), m_channels.end(),
                                     [](const auto& entry) { return entry.second.state == SshChannel::OPEN; });
    if (!opening || anyOpen) {
        auto it = m_channels.find(id);
        if (it != m_channels.end()) it->second.failing = true;
        tell(self(), channelFailure(id, reportError(operation)), self());
        return false;
    }
    reportError(operation);
    stopSelf();
    return false;
}

void SshSession::doSelect() {
    if (!connectionUsable() || !m_connection.m_socket) return;
    LIBSSH2_SESSION* session = m_connection.m_session;
    long long timeoutMs = -1;
    if (m_connection.m_keepaliveInterval > 0) {
        int seconds = 0;
        const int rc = libssh2_keepalive_send(session, &seconds);
        if (rc == 0) {
            timeoutMs = static_cast<long long>(seconds) * 1000;
        } else {
            diagnostic("libssh2_keepalive_send failed with code " + std::to_string(rc));
        }
    }
    const int directions = libssh2_session_block_directions(session);
    int wanted = 0;
    if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) && windowOpen()) {
        wanted = READ | ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? WRITE : 0);
    } else if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
        wanted = WRITE;
    } else {
        diagnostic("doSelect called with nothing to do");
        return;
    }
    if (wanted != m_connection.m_selectOps) {
        SelecterBase::select(m_connection.m_socket, wanted, timeoutMs);
        m_connection.m_selectOps = wanted;
    }
}

void SshSession::receive(const SelecterMessage& report) {
    if (report.has_ops() && report.ops() < 0) return;
    m_connection.m_selectOps = 0;
    if (!connectionUsable()) return;
    const int ops = report.has_ops() ? report.ops() : 0;
    std::vector<int32_t> ids;
    ids.reserve(m_channels.size());
    for (const auto& entry : m_channels) ids.push_back(entry.first);
    bool goOn = false;
    for (int32_t id : ids) {
        if (channelOp(id, ops)) goOn = true;
    }
    if (goOn) doSelect();
}
