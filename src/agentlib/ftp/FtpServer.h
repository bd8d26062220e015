#pragma once
// The one process-wide owner of the embedded FTP server core. Each FTP
// session asks it for a user named after its tenant domain; the actor starts
// the core when it has none listening, routes each uploaded file and each
// event of the core to the session that owns the user it names, and tears
// the core down when the last session leaves.
//
// A start that cannot listen is retried after "FtpService.startup-retry-delay";
// the sessions that asked meanwhile are remembered, so a successful retry
// creates their users for them (never for this actor itself), and a session
// that stops is forgotten. A user that cannot be made (name or password too
// long, empty password, name already served for another session) is
// answered with FAILED_TO_START_FTP and a level-3 line.

#include <map>
#include <memory>
#include <string>

#include "agent/v1/ftp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/ftp/FtpServerCore.h"

class FtpServer : public Actor {
public:
    using Actor::receive;

    static Props props();

    void postStop() override;
    void receive(int id, const FtpMsg& message) override;

private:
    void startServer(const ActorRef& requester, const std::string& username);
    void retryStart();
    // Starts the core if it does not listen; events go to `requesters`.
    bool ensureStarted(const std::vector<ActorRef>& requesters);
    void configureCore();
    void warnOfBuiltInPassword();
    void listenAndAccept();
    void createUser(const ActorRef& requester, const std::string& username);
    void stopServer(const ActorRef& requester);
    void tearDown();
    void route(const FtpMsg& message);
    void sendEvent(const ActorRef& requester, FtpLog::Code code, const std::string& cause = std::string());
    void scheduleRetry();

    std::map<ActorRef, FtpServerCore::User*> m_users;
    std::unique_ptr<FtpServerCore> m_server;
    bool m_started = false;
    bool m_debugging = false;
    // Sessions whose start waits for a retry, with the user they asked for.
    std::map<ActorRef, std::string> m_pending;
    bool m_retryScheduled = false;
    // Each session's id, given to its user so its uploads come under it.
    std::map<ActorRef, int32_t> m_sessionIds;
};
