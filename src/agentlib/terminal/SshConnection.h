#pragma once
// The SSH connection record of one session: the TCP socket, the libssh2
// session over it, the target it reached, and the state the libssh2
// callbacks read. The record is the callbacks' context (the libssh2
// session's abstract pointer), so it never moves: it lives inside the session
// actor object. Its destruction tears the connection down.

#include <Poco/Net/StreamSocket.h>
#include <libssh2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent/v1/ssh.pb.h"
#include "agentlib/actor/ActorRef.h"
#include "agentlib/terminal/SshLoginDeadline.h"

class SshConnection {
public:
    SshConnection() = default;
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // "<operation>: <libssh2's last error text> (<its number>)".
    std::string errorText(const std::string& operation) const;

    // A diagnostic line made inside a libssh2 callback: to the local log,
    // and to the cloud through the session itself while debugging.
    void callbackLine(const std::string& text) const;

    // The libssh2 callbacks; each finds this record through `abstract`.
    static void disconnectCallback(LIBSSH2_SESSION* session, int reason, const char* message, int messageLength,
                                   const char* language, int languageLength, void** abstract);
    static void traceHandler(LIBSSH2_SESSION* session, void* context, const char* data, size_t length);
    static void keyboardInteractiveCallback(const char* name, int nameLength, const char* instruction,
                                            int instructionLength, int promptCount,
                                            const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                            LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);
    // libssh2's reads of the socket, through the version guard.
    static LIBSSH2_RECV_FUNC(receiveCallback);

    std::shared_ptr<Poco::Net::StreamSocket> m_socket;
    LIBSSH2_SESSION* m_session = nullptr;
    SshTarget m_target;
    int32_t m_selectOps = 0;
    int32_t m_keepaliveInterval = 0;
    ActorRef m_self;
    bool m_debug = false;
    bool m_connected = false;
    bool m_disconnected = false;
    SshVersionGuard m_versionGuard;

private:
    // Disconnects (once) and releases the libssh2 session; false when
    // either step failed.
    bool disconnectAndFree();
    void teardown();
};
