#pragma once
// The FTP server actor with a stand-in for the tenant's agent: the fake agent
// makes "FtpService" as its child at start, registers whoever sends
// ADD_ENDPOINT under that id (and watches it), routes what the test sends as
// the cloud (a message without sender) to the actor registered under its id,
// and records what would go to the cloud: a message from the very actor
// registered under its id, and `session_closed` when a registered session ends.

#include <source_location>
#include <map>
#include <mutex>

#include "agentlib/ftp/FtpProps.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "ftp/FtpTestSupport.h"
#include "net/CloudRoutingAgent.h"

class FtpFakeAgent : public CloudRoutingAgent {
public:
    static Props props(std::shared_ptr<Shared> shared, ActorRef ftpServer, std::string domain) {
        return Props([shared, ftpServer, domain]() -> Actor* { return new FtpFakeAgent(shared, ftpServer, domain); });
    }

    FtpFakeAgent(std::shared_ptr<Shared> shared, ActorRef ftpServer, std::string domain)
        : CloudRoutingAgent(std::move(shared)), m_ftpServer(std::move(ftpServer)), m_domain(std::move(domain)) {}

    void preStart() override { actorOf(ActorProps::ftpService(m_ftpServer, m_domain), "FtpService"); }

private:
    ActorRef m_ftpServer;
    std::string m_domain;
};

inline std::shared_ptr<Message> cloudCreateSession(int endpoint, int id) {
    auto message = newMessage(endpoint);
    message->protocol.mutable_v1()->mutable_gate()->set_create_session(id);
    return message;
}

inline std::shared_ptr<Message> cloudFtp(int id, const std::function<void(FtpMsg&)>& fill) {
    auto message = newMessage(id);
    fill(*message->protocol.mutable_v1()->mutable_ftp());
    return message;
}

inline std::function<bool(const Message&)> isSessionLog(int id, FtpLog::Code code) {
    return [id, code](const Message& m) {
        return m.id == id && m.v1().ftp().has_ftp_log() && m.v1().ftp().ftp_log().code() == code;
    };
}
inline std::function<bool(const Message&)> isSessionUpload(int id) {
    return [id](const Message& m) { return m.id == id && m.v1().ftp().has_ftp_uploaded(); };
}
inline std::function<bool(const Message&)> isSessionClosed(int id) {
    return [id](const Message& m) { return m.v1().gate().has_session_closed() && m.v1().gate().session_closed() == id; };
}

// Threads of this process now.
inline size_t processThreads() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

class FtpAgentTest : public FtpTest {
protected:
    void SetUp() override {
        FtpTest::SetUp();
        registerFtpProps();
        m_listenPort = freePortRange(22);
        m_firstDataPort = m_listenPort + 1;
        setKey("FtpService.listen-port", std::to_string(m_listenPort));
        setKey("FtpService.first-data-port", std::to_string(m_firstDataPort));
        setKey("FtpService.last-data-port", std::to_string(m_firstDataPort + 20));
        setKey("build-version", "1.2.3");
        // Should another program hold the listening port for a moment, the
        // start is retried soon instead of a quarter of an hour later.
        setKey("FtpService.startup-retry-delay", "250");
        m_server = spawn(ActorProps::ftpServer(), "FtpServer");
    }

    void TearDown() override {
        for (auto& agent : m_agents) stopAndWait(agent);
        if (m_server) stopAndWait(m_server);
        m_agents.clear();
        m_server.reset();
        // Held messages and their senders would keep cells alive.
        for (auto& shared : m_shared) {
            shared->cloud->clear();
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->sessions.clear();
        }
        m_shared.clear();
        ActorProps::resetToPlaceholders();
        FtpTest::TearDown();
    }

    // An agent of `domain`; its cloud inbox.
    std::shared_ptr<FtpFakeAgent::Shared> agent(const std::string& domain) {
        auto shared = std::make_shared<FtpFakeAgent::Shared>();
        m_agents.push_back(spawn(FtpFakeAgent::props(shared, m_server, domain), "MainAgent_" + domain));
        m_shared.push_back(shared);
        return shared;
    }

    // The cloud opens session `id` and waits until the server started for it.
    void openSession(const std::shared_ptr<FtpFakeAgent::Shared>& shared, int id, std::source_location where = std::source_location::current()) {
        ASSERT_TRUE(eventually([&] { return shared->registered(-8) != nullptr; }));
        shared->registered(-8)->tell(ActorRef(), cloudCreateSession(-8, id));
        Received started = shared->cloud->take(isSessionLog(id, FtpLog::SERVER_STARTED), where);
        if (!started.message) return;
        EXPECT_EQ(started.message->v1().ftp().ftp_log().cause(), "");
        EXPECT_EQ(started.message->v1().ftp().ftp_log().username(), "");
    }

    void fromCloud(const std::shared_ptr<FtpFakeAgent::Shared>& shared, int id, MessagePtr message) {
        ActorRef target = shared->registered(id);
        ASSERT_TRUE(target) << "nothing registered under " << id;
        target->tell(ActorRef(), std::move(message));
    }

    std::unique_ptr<RawFtpClient> client(const std::string& user, const std::string& password = "vexin") {
        auto c = std::make_unique<RawFtpClient>(m_listenPort);
        EXPECT_TRUE(c->login(user, password)) << user;
        return c;
    }

    bool listenerOpen() {
        RawFtpClient probe(m_listenPort);
        return probe.connected();
    }

    ActorRef m_server;
    std::vector<ActorRef> m_agents;
    std::vector<std::shared_ptr<FtpFakeAgent::Shared>> m_shared;
    int m_listenPort = 0;
};
