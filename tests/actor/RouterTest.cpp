#include <functional>

#include "ActorTestSupport.h"

namespace {

// Records which handler a message reached.
class Recorder : public Actor {
public:
    explicit Recorder(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    using Actor::receive;

    void receiveSingleton(std::shared_ptr<Message const> const&) override { m_probe->record("singleton"); }
    void receive(int id, const GateMsg&) override { m_probe->record("gate " + std::to_string(id)); }
    void receive(int id, const SnmpMsg&) override { m_probe->record("snmp " + std::to_string(id)); }
    void receive(const HealthMsg&) override { m_probe->record("health"); }
    void receive(const agent::auth::v1::AuthMsg&) override { m_probe->record("auth"); }
    void receive(const TestProtobuf& test) override { m_probe->record("test " + std::to_string(test.value())); }
    void receive(const DomainInfo&) override { m_probe->record("domain_info"); }
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::ControlMsg&) override {
        m_probe->record("control " + ctx.routing().request_id());
    }
    void receive(const agent::v2::CloudContext&, const agent::v2::HttpMsg&) override { m_probe->record("v2 http"); }
    void receive(const agent::v2::CloudContext&, const agent::v2::SnmpMsg&) override { m_probe->record("v2 snmp"); }
    void receiveTimeout() override { m_probe->record("receiveTimeout"); }
    void unhandled() override { m_probe->record("unhandled"); }

private:
    std::shared_ptr<Probe> m_probe;
};

enum class Outcome { Handler, Logged, Aborted };

struct RouteCase {
    const char* name;
    std::function<MessagePtr()> build;
    Outcome outcome;
    std::string expected;  // the handler's record, or a part of the log line
};

std::shared_ptr<Message> v1Message(int id) {
    auto message = newMessage(id);
    message->protocol.mutable_v1();
    return message;
}

std::shared_ptr<Message> v2Message() {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_routing()->set_conn_id("c1");
    message->ctx.mutable_routing()->set_request_id("r1");
    message->protocol.mutable_v2();
    return message;
}

std::vector<RouteCase> routeCases() {
    return {
        {"Singleton", [] { return std::make_shared<SingletonMessage>("tick"); }, Outcome::Handler, "singleton"},
        {"GateWithSessionId",
         [] {
             auto m = v1Message(77);
             m->protocol.mutable_v1()->mutable_gate();
             return m;
         },
         Outcome::Handler, "gate 77"},
        {"V1Snmp",
         [] {
             auto m = v1Message(-3);
             m->protocol.mutable_v1()->mutable_snmp();
             return m;
         },
         Outcome::Handler, "snmp -3"},
        {"HealthWithoutId",
         [] {
             auto m = v1Message(12);
             m->protocol.mutable_v1()->mutable_health();
             return m;
         },
         Outcome::Handler, "health"},
        {"V1Auth",
         [] {
             auto m = v1Message(0);
             m->protocol.mutable_v1()->mutable_auth();
             return m;
         },
         Outcome::Handler, "auth"},
        {"V2AuthSameHandler",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->mutable_auth();
             return m;
         },
         Outcome::Handler, "auth"},
        {"V2ControlWithContext",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->mutable_control();
             return m;
         },
         Outcome::Handler, "control r1"},
        {"V2Http",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->mutable_http();
             return m;
         },
         Outcome::Handler, "v2 http"},
        {"V2Snmp",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->mutable_snmp();
             return m;
         },
         Outcome::Handler, "v2 snmp"},
        {"InternalDomainInfo",
         [] {
             auto m = v1Message(Message::kInternalId);
             m->protocol.mutable_v1()->mutable_internal()->mutable_domain_info();
             return m;
         },
         Outcome::Handler, "domain_info"},
        {"ReceiveTimeoutOp", [] { return Actor::RECEIVE_TIMEOUT; }, Outcome::Handler, "receiveTimeout"},
        {"NmapWithoutOverrideGoesToUnhandled",
         [] {
             auto m = v1Message(5);
             m->protocol.mutable_v1()->mutable_nmap();
             return m;
         },
         Outcome::Handler, "unhandled"},
        {"FailureBypassesUnhandledOverride", [] { return std::make_shared<FailureMessage>("it broke"); },
         Outcome::Logged, "4 Unhandled message: id:-1001 v1 { internal { failure: \"it broke\" } } "},
        {"OtherActorOpIsLoggedUnhandled",
         [] {
             auto m = v1Message(Message::kInternalId);
             m->protocol.mutable_v1()->mutable_internal()->mutable_actor()->set_op(ActorSystemProtobuf_Op_WATCH);
             return m;
         },
         Outcome::Logged, "4 Unhandled message: id:-1001 v1 { internal { actor { op: WATCH } } } "},
        {"V2JsonNotUnderstandable",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->mutable_json();
             return m;
         },
         Outcome::Logged, "3 v2agent Message sent by (none) of case 27 was not understandable"},
        {"V2MetricsNotUnderstandable",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->mutable_metrics();
             return m;
         },
         Outcome::Logged, "3 v2agent Message sent by (none) of case 28 was not understandable"},
        // From the network: an empty routed message, or a case of a newer
        // schema, must not stop the receiver.
        {"V2RoutedWithoutCase", [] { return MessagePtr(v2Message()); }, Outcome::Logged,
         "3 v2agent Message sent by (none) of case 0 was not understandable"},
        {"V2UnknownFutureCase",
         [] {
             auto m = v2Message();
             m->protocol.mutable_v2()->GetReflection()->MutableUnknownFields(m->protocol.mutable_v2())->AddVarint(31, 1);
             return m;
         },
         Outcome::Logged, "3 v2agent Message sent by (none) of case 31 was not understandable"},
        {"V1UnknownFutureCase",
         [] {
             auto m = v1Message(4);
             m->protocol.mutable_v1()->GetReflection()->MutableUnknownFields(m->protocol.mutable_v1())->AddVarint(40, 1);
             return m;
         },
         Outcome::Logged, "3 v1agent Message sent by (none) of case 40 was not understandable"},
        // Built in this process without a case: a programming error.
        {"V2WithoutCaseInProcessAborts",
         [] {
             auto m = newMessage(Message::kInternalId);
             m->protocol.mutable_v2();
             return m;
         },
         Outcome::Aborted, "3 v2agent MSG_NOT_SET received from (none)"},
        {"V1WithoutCaseAborts", [] { return MessagePtr(v1Message(3)); }, Outcome::Aborted,
         "3 v1agent MSG_NOT_SET received from (none)"},
        {"NoVersionAborts", [] { return MessagePtr(newMessage(3)); }, Outcome::Aborted,
         "3 VERSION_NOT_SET received from (none)"},
    };
}

class RouterTest : public ActorTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouterTest, RoutesByVersionAndCase) {
    const RouteCase& c = GetParam();
    setKey("Agent.throttle-unhandled-logs", "0");
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef actor = spawn(Props([probe] { return static_cast<Actor*>(new Recorder(probe)); }), "Recorder");
    actor->tell(ActorRef(), c.build());
    actor->tell(ActorRef(), testMessage(99));

    if (c.outcome == Outcome::Aborted) {
        ActorCell::awaitTermination(actor);
        EXPECT_EQ(probe->count("test 99"), 0u);
        EXPECT_TRUE(m_logger->waitForLine(c.expected)) << c.expected;
        EXPECT_EQ(m_logger->countContaining("3 Actor " + nameOf(actor) + " aborted: "), 1u);
        return;
    }
    ASSERT_TRUE(probe->waitFor("test 99"));
    if (c.outcome == Outcome::Handler) {
        EXPECT_EQ(probe->events(), (std::vector<std::string>{c.expected, "test 99"}));
    } else {
        EXPECT_EQ(probe->events(), (std::vector<std::string>{"test 99"}));
        EXPECT_EQ(m_logger->countContaining(c.expected), 1u) << c.expected;
    }
    EXPECT_NE(actor->state(), ActorCell::DEAD);
    stopAndWait(actor);
}

INSTANTIATE_TEST_SUITE_P(Table, RouterTest, ::testing::ValuesIn(routeCases()),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
