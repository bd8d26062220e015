#pragma once
// The engine under test lives in a small host actor, as it will in the SNMP
// worker: calls run on the host's thread, readiness replies of the select
// actor go back into the engine, and answers reach an inbox actor that stands
// for the requester. A private snmpd serves the whole suite.

#include <source_location>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/snmp/NetSnmpEngine.h"
#include "net/SessionTestSupport.h"
#include "snmp/SnmpdPeer.h"

// Runs a function on the engine host's thread.
class EngineCall : public Message {
public:
    explicit EngineCall(std::function<void(NetSnmpEngine&)> run) : Message(kInternalId), run(std::move(run)) {}
    std::function<void(NetSnmpEngine&)> run;
};

inline bool isSnmpAnswer(const Message& m) {
    return m.v1().snmp().has_result() || m.v1().snmp().has_failure() || m.v1().snmp().has_no_result();
}
inline std::function<bool(const Message&)> snmpAnswerFor(int id) {
    return [id](const Message& m) { return isSnmpAnswer(m) && m.v1().snmp().id() == id; };
}

// The suite's snmpd.
inline SnmpdPeer* g_snmpd = nullptr;

// Device `index` of the suite's snmpd (127.0.0.(index+1)), or another port.
inline InetAddr snmpdDevice(int index, int port = 0) {
    InetAddr host;
    unsigned char bytes[] = {127, 0, 0, static_cast<unsigned char>(index + 1)};
    host.set_addr(std::string(reinterpret_cast<char*>(bytes), 4));
    host.set_port(port != 0 ? port : g_snmpd->port(index));
    return host;
}

// The suite's snmpd with `devices` addresses and, when `tableRows` is not 0,
// the big test table, its string values `padding` bytes longer.
inline void startSuiteSnmpd(int devices, int tableRows = 0, int padding = 0) {
    g_snmpd = new SnmpdPeer(devices);
    if (tableRows > 0) g_snmpd->addBigTable(tableRows, padding);
    g_snmpd->start();
}
inline void stopSuiteSnmpd() {
    delete g_snmpd;
    g_snmpd = nullptr;
}

class EngineTest : public SessionTest {
protected:
    static void SetUpTestSuite() { startSuiteSnmpd(2); }
    static void TearDownTestSuite() { stopSuiteSnmpd(); }

    void SetUp() override {
        SessionTest::SetUp();
        m_inbox = std::make_shared<Inbox>();
        m_requester = inboxActor("Requester", m_inbox);
        auto holder = std::make_shared<std::unique_ptr<NetSnmpEngine>>();
        m_host = spawn(scripted([holder](ScriptedActor& actor) {
                           actor.onStart = [holder] { holder->reset(new NetSnmpEngine()); };
                           actor.onStop = [holder] { holder->reset(); };
                           actor.onMessage = [holder](const MessagePtr& message) {
                               if (auto* call = dynamic_cast<const EngineCall*>(message.get())) {
                                   call->run(**holder);
                               } else if (message->v1().internal().has_selecter()) {
                                   (*holder)->onSelectReply(message->v1().internal().selecter());
                               }
                           };
                       }),
                       "EngineHost");
    }

    void TearDown() override {
        stopAndWait(m_host);
        m_host.reset();
        m_requester.reset();
        SessionTest::TearDown();
    }

    // Runs `run` on the host and waits for it.
    template <class T>
    T onHost(std::function<T(NetSnmpEngine&)> run) {
        auto done = std::make_shared<std::promise<T>>();
        m_host->tell(ActorRef(), std::make_shared<EngineCall>([run, done](NetSnmpEngine& engine) {
                         done->set_value(run(engine));
                     }));
        return done->get_future().get();
    }

    // Hands the request to the engine; "" or the SnmpApiException text.
    std::string send(const SnmpRequest& request, int id) {
        ActorRef requester = m_requester;
        return onHost<std::string>([request, id, requester](NetSnmpEngine& engine) {
            try {
                engine.request(requester, request, makeSnmpMsg(1, id));
            } catch (const SnmpApiException& error) {
                return std::string(error.what());
            }
            return std::string();
        });
    }

    SnmpMsg answer(int id, std::source_location where = std::source_location::current()) {
        Received got = m_inbox->take(snmpAnswerFor(id), where);
        if (!got.message) return SnmpMsg();
        return got.message->v1().snmp();
    }

    SnmpMsg ask(const SnmpRequest& request, int id) {
        std::string thrown = send(request, id);
        EXPECT_EQ(thrown, "");
        return answer(id);
    }

    size_t outstanding() {
        return onHost<size_t>([](NetSnmpEngine& engine) { return engine.outstandingCount(); });
    }

    static SnmpTarget communityTarget(int index, const std::string& community, SnmpTarget::SnmpVersion version) {
        SnmpTarget target;
        *target.mutable_host() = snmpdDevice(index);
        target.mutable_community()->set_community_string(community);
        target.mutable_community()->set_version(version);
        target.mutable_community()->set_indexing(false);
        return target;
    }

    static SnmpRequest request(SnmpRequest::Type type, const SnmpTarget& target, std::vector<std::string> oids,
                               int maxRepetitions = 0) {
        SnmpRequest request;
        request.set_typ(type);
        *request.mutable_target() = target;
        request.set_maxrepetitions(maxRepetitions);
        for (const std::string& text : oids) {
            SnmpVarBind* binding = request.add_oids();
            size_t start = text[0] == '.' ? 1 : 0;
            while (start < text.size()) {
                size_t dot = text.find('.', start);
                binding->add_path(std::stoll(text.substr(start, dot - start)));
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
        }
        return request;
    }

    static void setTimeout(SnmpRequest& request, int ms, int retries) {
        request.mutable_request_timeout()->set_seconds(ms / 1000);
        request.mutable_request_timeout()->set_nanos((ms % 1000) * 1000000);
        request.set_num_retries(retries);
    }

    std::shared_ptr<Inbox> m_inbox;
    ActorRef m_requester;
    ActorRef m_host;
};

// A UDP socket that takes datagrams and never answers: a dead device.
class BlackHole {
public:
    BlackHole() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~BlackHole() { close(m_fd); }
    int port() const { return m_port; }

    // A datagram taken from the socket, and where it came from.
    struct Datagram {
        std::string bytes;
        sockaddr_in from{};
    };
    // The next datagram, waiting at most `timeoutMs`; empty bytes when none came.
    Datagram receive(int timeoutMs) {
        Datagram got;
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1) return got;
        char buffer[65536];
        socklen_t length = sizeof(got.from);
        ssize_t n = recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&got.from), &length);
        if (n > 0) got.bytes.assign(buffer, static_cast<size_t>(n));
        return got;
    }
    // Datagrams that arrived so far and were not taken.
    int drain() {
        int count = 0;
        while (!receive(0).bytes.empty()) ++count;
        return count;
    }
    void sendTo(const sockaddr_in& to, const std::string& bytes) {
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    void sendTo(int port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendTo(to, bytes);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};
