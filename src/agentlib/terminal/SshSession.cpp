#include "agentlib/terminal/SshSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <climits>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/terminal/SshDiagnostics.h"
#include "agentlib/terminal/SshHostKeys.h"

Props SshSession::props(ActorRef agent, int sessionId) {
    return Props([agent, sessionId]() -> Actor* { return new SshSession(agent, sessionId); });
}

SshSession::SshSession(ActorRef agent, int32_t sessionId)
    : m_agent(std::move(agent)),
      m_sessionId(sessionId),
      m_windowSize(getConfigIntOr("SshService.window-size", 1)),
      m_targetDelay(getConfigIntOr("SshService.next-session-delay", 3000)),
      m_maxChannels(static_cast<size_t>(std::max(1, getConfigIntOr("SshService.max-channels", kDefaultMaxChannels)))),
      m_maxQueuedRequests(static_cast<size_t>(
          std::max(1, getConfigIntOr("SshService.max-queued-requests", kDefaultMaxQueuedRequests)))) {}

SshSession::~SshSession() = default;

void SshSession::diagnostic(const std::string& text) { sshDiagnostic(text, m_debug, m_agent); }

void SshSession::stopSelf() {
    m_stopping = true;
    tell(self(), POISON_PILL, self());
}

void SshSession::preStart() {
    diagnostic("session actor initializing");
    tell(m_agent, makeAddEndpointMessage(m_sessionId), self());
    auto connected = newMessage(m_sessionId);
    connected->protocol.mutable_v1()->mutable_ssh()->mutable_connected();
    tell(m_agent, connected, self());
}

void SshSession::postStop() { diagnostic("session actor terminating"); }

void SshSession::receive(int, const ServiceDebugger& message) { m_connection.m_debug = message.enable(); }

void SshSession::receive(int, const GateMsg& message) {
    if (message.has_log_message()) {
        // Lines of the libssh2 callbacks, told to the session itself.
        tell(m_agent, currentMessage(), self());
        return;
    }
    unhandled();
}

void SshSession::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == NamedTimers::createNextSession()) {
        tryNextTarget();
    } else if (message == Message::Ack) {
        const bool wasClosed = !windowOpen();
        m_outstanding = std::max(0, m_outstanding - 1);
        if (!connectionUsable()) return;
        // libssh2 may hold output it already took off the socket: the socket
        // will not turn readable for it, so the reopened window reads first.
        if (wasClosed && windowOpen()) readOtherChannels(INT32_MIN);
        doSelect();
    }
}

void SshSession::receive(int id, const SshMsg& message) {
    switch (message.msg_case()) {
        case SshMsg::kCreateSession:
            return createSessionRequest(id, message.create_session());
        case SshMsg::kChannelMessage:
            return channelCase(message.channel_message());
        default:
            return unhandled();
    }
}

void SshSession::createSessionRequest(int id, const SshTargetList& list) {
    ACTOR_ASSERT(m_targets.empty());
    if (m_connection.m_connected) {
        // A new login over an established one would leave the old libssh2
        // session and its channels behind.
        if (logLevel() >= 3) log(3, "cloud sent create_session to a session that is already connected; closing it");
        stopSelf();
        return;
    }
    m_reply = newMessage(id);
    m_targetDelay = static_cast<int32_t>(std::clamp<int64_t>(list.backoff(), 0, INT32_MAX));
    m_keepalive = !list.suppress_keepalive();
    m_debug = list.debug();
    for (const SshTarget& target : list.targets()) m_targets.push_back(target);
    diagnostic("create session: " + std::to_string(list.targets_size()) + " targets");
    if (m_targets.empty()) {
        m_reply->protocol.mutable_v1()->mutable_ssh()->mutable_not_supported();
        sendReply();
        return;
    }
    tell(self(), NamedTimers::createNextSession(), self());
}

void SshSession::sendReply() {
    if (!m_reply) return;
    tell(m_agent, std::move(m_reply), self());
    m_reply.reset();
}

void SshSession::tryNextTarget() {
    if (m_targets.empty() || !m_reply || m_stopping) return;
    const SshTarget target = m_targets.front();
    const int result = createSession(target);
    SshMsg* reply = m_reply->protocol.mutable_v1()->mutable_ssh();
    m_targets.pop_front();
    if (result == 0) {
        reply->mutable_supported()->CopyFrom(target);
        sendReply();
        return;
    }
    if (result == 2) {
        if (!reply->has_not_authorized()) reply->mutable_not_authorized()->CopyFrom(target.address());
    } else {
        if (reply->msg_case() == SshMsg::MSG_NOT_SET) reply->mutable_not_supported();
        while (!m_targets.empty() && m_targets.front().address() == target.address()) m_targets.pop_front();
    }
    if (!m_targets.empty()) {
        tellAfter(self(), NamedTimers::createNextSession(), m_targetDelay, self());
    } else {
        sendReply();
    }
}

std::string SshSession::reportError(const std::string& operation) {
    std::string text = m_connection.errorText(operation);
    diagnostic(text);
    return text;
}

void SshSession::setMethodPref(const std::string& key, int type) {
    const std::string methods = getConfigStringOr(key);
    if (methods.empty()) return;
    // Only names this libssh2 knows go in: libssh2 1.10 drops an unknown
    // name with an overlapping memcpy, which corrupts the list it keeps.
    const char** supported = nullptr;
    const int count = libssh2_session_supported_algs(m_connection.m_session, type, &supported);
    std::string known;
    if (count > 0 && supported) {
        size_t start = 0;
        while (start <= methods.size()) {
            size_t end = methods.find(',', start);
            if (end == std::string::npos) end = methods.size();
            const std::string name = methods.substr(start, end - start);
            for (int i = 0; i < count; ++i) {
                if (!name.empty() && name == supported[i]) {
                    known += (known.empty() ? "" : ",") + name;
                    break;
                }
            }
            start = end + 1;
        }
        libssh2_free(m_connection.m_session, supported);
    } else {
        known = methods;
    }
    const int rc = known.empty() ? LIBSSH2_ERROR_METHOD_NOT_SUPPORTED
                                 : libssh2_session_method_pref(m_connection.m_session, type, known.c_str());
    if (rc != 0 && logLevel() >= 4) {
        log(4, "libssh2_session_method_pref(" + std::to_string(type) + ") failed with code " + std::to_string(rc));
    }
}

int SshSession::createSession(const SshTarget& target) {
    BlockingSection blocking;
    SshConnection& c = m_connection;
    c.m_target = target;
    c.m_self = self();
    c.m_debug = m_debug;
    c.m_keepaliveInterval = m_keepalive ? getConfigIntOr("SshService.keepalive-interval", 30) : 0;
    const int timeoutMs = getConfigIntOr("SshService.connect-timeout", 20000);
    // The connect, the handshake and the login share this one deadline.
    const SshLoginDeadline deadline(timeoutMs);
    c.m_versionGuard = SshVersionGuard();
    int result = 1;
    try {
        const Poco::Net::SocketAddress address = toSocketAddress(target.address(), 22);
        const std::string hostPort = address.toString();
        diagnostic("trying " + hostPort);
        c.m_socket = std::make_shared<Poco::Net::StreamSocket>(address.family());
        c.m_socket->connect(address, Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(deadline.leftMs(), 1) * 1000));
        c.m_session = libssh2_session_init_ex(nullptr, nullptr, nullptr, &c);
        if (!c.m_session) throw Poco::RuntimeException("libssh2_session_init_ex failed");
        libssh2_session_set_timeout(c.m_session, timeoutMs);
        libssh2_session_set_blocking(c.m_session, 0);
        libssh2_session_callback_set(c.m_session, LIBSSH2_CALLBACK_DISCONNECT,
                                     reinterpret_cast<void*>(&SshConnection::disconnectCallback));
        libssh2_session_callback_set(c.m_session, LIBSSH2_CALLBACK_RECV,
                                     reinterpret_cast<void*>(&SshConnection::receiveCallback));
        libssh2_trace(c.m_session, getConfigIntOr("SshService.libssh2-trace", 0));
        libssh2_trace_sethandler(c.m_session, &c, &SshConnection::traceHandler);
        setMethodPref("SshService.kex-methods", LIBSSH2_METHOD_KEX);
        setMethodPref("SshService.hostkey-methods", LIBSSH2_METHOD_HOSTKEY);
        setMethodPref("SshService.hmac-methods", LIBSSH2_METHOD_MAC_CS);
        setMethodPref("SshService.hmac-methods", LIBSSH2_METHOD_MAC_SC);
        setMethodPref("SshService.cipher-methods", LIBSSH2_METHOD_CRYPT_CS);
        setMethodPref("SshService.cipher-methods", LIBSSH2_METHOD_CRYPT_SC);
        const int fd = pocoSockfd(*c.m_socket);
        const int handshake =
            deadline.run(c.m_session, fd, [&] { return libssh2_session_handshake(c.m_session, fd); });
        if (handshake != 0) {
            reportLoginFailure("libssh2_session_handshake", handshake, deadline, hostPort);
        } else if (hostKeyAccepted(hostPort)) {
            result = 2;
            if (authenticate(target, hostPort, deadline)) {
                if (c.m_keepaliveInterval > 0) libssh2_keepalive_config(c.m_session, 1, c.m_keepaliveInterval);
                c.m_connected = true;
                return 0;
            }
            sayGoodbye(deadline);
        }
    } catch (const Poco::Exception& e) {
        diagnostic("createSession: SSH connection exception: " + e.displayText());
        if (result == 2 && c.m_session) sayGoodbye(deadline);
    }
    if (c.m_session) {
        if (libssh2_session_free(c.m_session) != 0) reportError("libssh2_session_free");
        c.m_session = nullptr;
    }
    c.m_socket.reset();
    return result;
}

void SshSession::reportLoginFailure(const std::string& operation, int code, const SshLoginDeadline& deadline,
                                    const std::string& hostPort) {
    if (m_connection.m_versionGuard.exceeded()) {
        diagnostic(hostPort + " sent more than " + std::to_string(SshVersionGuard::kMaxBytesBeforeVersion) +
                   " bytes before its SSH version line; not logging in");
    } else if (code == LIBSSH2_ERROR_TIMEOUT && deadline.passed()) {
        diagnostic("login to " + hostPort + " timed out: not done within SshService.connect-timeout (" +
                   std::to_string(deadline.timeoutMs()) + " ms)");
    } else {
        reportError(operation);
    }
}

void SshSession::sayGoodbye(const SshLoginDeadline& deadline) {
    // A login the deadline ended is cut off, not told goodbye: the device
    // may be the reason it ran out.
    if (deadline.passed()) return;
    LIBSSH2_SESSION* session = m_connection.m_session;
    const int rc = deadline.run(session, pocoSockfd(*m_connection.m_socket), [session] {
        return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, "authentication failed", "");
    });
    if (rc != 0) reportError("libssh2_session_disconnect");
}

bool SshSession::hostKeyAccepted(const std::string& hostPort) {
    const auto* hash =
        reinterpret_cast<const unsigned char*>(libssh2_hostkey_hash(m_connection.m_session, LIBSSH2_HOSTKEY_HASH_SHA256));
    if (!hash) {
        if (getConfigStringOr("SshService.host-key-policy", "tofu") == "off") return true;
        if (logLevel() >= 3) log(3, "no host key hash from " + hostPort + "; not logging in");
        return false;
    }
    const std::string presented = SshHostKeys::fingerprint(hash);
    const SshHostKeys::Outcome outcome = SshHostKeys::check(hostPort, presented);
    switch (outcome.verdict) {
        case SshHostKeys::Verdict::TRUSTED:
        case SshHostKeys::Verdict::CHECK_OFF:
            return true;
        case SshHostKeys::Verdict::LEARNED:
            diagnostic("host key of " + hostPort + " recorded: " + presented);
            return true;
        case SshHostKeys::Verdict::UNKNOWN_REFUSED: {
            m_refusal = "host key of " + hostPort + " is not known (" + presented +
                        ") and SshService.host-key-policy is strict; not logging in";
            sshAlert(m_refusal, m_agent);
            return false;
        }
        case SshHostKeys::Verdict::MISMATCH: {
            m_refusal = "host key of " + hostPort + " changed: known " + outcome.known + ", presented " + presented +
                        "; not logging in (" + SshHostKeys::acceptNewKeyHint(hostPort, outcome.store) + ")";
            sshAlert(m_refusal, m_agent);
            return false;
        }
    }
    return false;
}

namespace {

// One line per refused method: -18 refused, -9 timed out, else unexpected.
std::string authFailureLine(const std::string& method, int code, const std::string& user,
                            const std::string& hostPort) {
    if (code == LIBSSH2_ERROR_AUTHENTICATION_FAILED) return method + " auth failed for user " + user;
    if (code == LIBSSH2_ERROR_TIMEOUT) return method + " auth timed out for user " + user;
    return method + " auth for " + hostPort + " failed with unexpected code " + std::to_string(code) + " for user " +
           user;
}

}  // namespace

bool SshSession::authenticate(const SshTarget& target, const std::string& hostPort, const SshLoginDeadline& deadline) {
    if (!target.has_credentials()) return false;
    LIBSSH2_SESSION* session = m_connection.m_session;
    const int fd = pocoSockfd(*m_connection.m_socket);
    const SshCredential& credential = target.credentials();
    const std::string& user = credential.username();
    const auto userLength = static_cast<unsigned int>(user.size());
    if (getConfigIntOr("SshService.attempt-userauth-none", 1) != 0) {
        char* methods =
            deadline.runForText(session, fd, [&] { return libssh2_userauth_list(session, user.data(), userLength); });
        if (methods) {
            if (logLevel() >= 7) log(7, std::string("List of Authetication methods:") + methods);
        } else {
            const int authenticated = libssh2_userauth_authenticated(session);
            if (logLevel() >= 7) log(7, "User authenticated: " + std::to_string(authenticated));
            if (authenticated == 1) return true;
        }
    }
    if (credential.has_private_key()) {
        const std::string& key = credential.private_key();
        const std::string passphrase = credential.has_passphrase() ? credential.passphrase() : std::string();
        const int rc = deadline.run(session, fd, [&] {
            return libssh2_userauth_publickey_frommemory(session, user.data(), user.size(), nullptr, 0, key.data(),
                                                         key.size(), passphrase.c_str());
        });
        if (rc == 0) return true;
        diagnostic(authFailureLine("Key", rc, user, hostPort));
        if (!credential.has_password()) return false;
    }
    const std::string password = credential.has_password() ? credential.password() : std::string();
    int rc = deadline.run(session, fd, [&] {
        return libssh2_userauth_password_ex(session, user.data(), userLength, password.data(),
                                            static_cast<unsigned int>(password.size()), nullptr);
    });
    if (rc == 0) return true;
    diagnostic(authFailureLine("Password", rc, user, hostPort));
    rc = deadline.run(session, fd, [&] {
        return libssh2_userauth_keyboard_interactive_ex(session, user.data(), userLength,
                                                        &SshConnection::keyboardInteractiveCallback);
    });
    if (rc == 0) return true;
    diagnostic(authFailureLine("Keyboard-interactive", rc, user, hostPort));
    return false;
}
