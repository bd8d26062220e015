#include <Poco/Exception.h>

#include <future>
#include <stdexcept>

#include "ActorTestSupport.h"
#include "agentlib/core/ActorAbortException.h"

namespace {

enum class Kind { Abort, Poco, Std, Int };
enum class Place { PreStart, Handler, PostStop, Destructor };

[[noreturn]] void throwKind(Kind kind) {
    switch (kind) {
        case Kind::Abort: throw ActorAbortException("boom");
        case Kind::Poco: throw Poco::RuntimeException("boom");
        case Kind::Std: throw std::runtime_error("boom");
        case Kind::Int: throw 42;
    }
    throw 0;
}

class Thrower : public Actor {
public:
    Thrower(Kind kind, Place place, std::shared_ptr<Probe> probe) : m_kind(kind), m_place(place), m_probe(probe) {}
    ~Thrower() noexcept(false) override {
        m_probe->record("destroyed");
        if (m_place == Place::Destructor) throwKind(m_kind);
    }
    void preStart() override {
        if (m_place == Place::PreStart) throwKind(m_kind);
    }
    void receive(std::shared_ptr<Message const> const&) override {
        m_probe->record("handled");
        if (m_place == Place::Handler) throwKind(m_kind);
    }
    void postStop() override {
        m_probe->record("postStop");
        if (m_place == Place::PostStop) throwKind(m_kind);
    }
    void onAbort() override { m_probe->record("onAbort"); }

private:
    Kind m_kind;
    Place m_place;
    std::shared_ptr<Probe> m_probe;
};

struct ExceptionCase {
    Kind kind;
    Place place;
    const char* logTail;  // what follows "<name(id)>" in the log line
};

class ExceptionTableTest : public ActorTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(ExceptionTableTest, OnlyTheThrowingActorStopsAndItsParentHears) {
    const ExceptionCase& c = GetParam();
    startSystem();
    auto probe = std::make_shared<Probe>();
    auto thrower = std::make_shared<std::promise<ActorRef>>();
    // A supervisor creates and watches the thrower, and answers pings.
    ActorRef supervisor = spawn(
        scripted([probe, c, thrower](ScriptedActor& a) {
            a.onStart = [probe, c, thrower] {
                Props props([c, probe] { return static_cast<Actor*>(new Thrower(c.kind, c.place, probe)); });
                ActorRef child = Actor::watch(Actor::actorOf(props, "Thrower"));
                thrower->set_value(child);
                Actor::tell(child, testMessage(1), Actor::self());
                Actor::tell(child, Actor::POISON_PILL, Actor::self());
            };
            a.onTerminated = [probe] { probe->record("parent told"); };
            a.onMessage = [probe, &a](const MessagePtr& m) {
                if (m->id == Message::kSystemId) return a.Actor::receive(m);
                probe->record("ping " + std::to_string(testValue(m)));
            };
        }),
        "Supervisor");
    ActorRef child = thrower->get_future().get();
    ASSERT_TRUE(probe->waitFor("parent told"));
    ActorCell::awaitTermination(child);

    const std::string expected =
        (c.kind == Kind::Abort ? "3 Actor " : "3 Unhandled exception in actor ") + nameOf(child) + c.logTail;
    EXPECT_EQ(m_logger->countContaining(expected), 1u) << expected;
    if (c.kind == Kind::Int) {
        bool exact = false;
        for (const std::string& line : m_logger->lines()) exact = exact || line == expected;
        EXPECT_TRUE(exact);
    }
    // A std::exception also brings the process statistics line.
    EXPECT_EQ(m_logger->countContaining("6 No system statistics in this process"), c.kind == Kind::Std ? 1u : 0u);
    // onAbort runs while the cell still owns the actor: not after its destructor threw.
    EXPECT_EQ(probe->count("onAbort"), c.place == Place::Destructor ? 0u : 1u);
    EXPECT_EQ(probe->count("destroyed"), 1u);
    // postStop still runs after an exception in preStart or a handler.
    EXPECT_EQ(probe->count("postStop"), 1u);
    EXPECT_EQ(probe->count("handled"), c.place == Place::PreStart ? 0u : 1u);

    // The dispatcher goes on serving the other actors.
    supervisor->tell(ActorRef(), testMessage(5));
    EXPECT_TRUE(probe->waitFor("ping 5"));
    stopAndWait(supervisor);
}

std::vector<ExceptionCase> allCases() {
    std::vector<ExceptionCase> cases;
    for (Place place : {Place::PreStart, Place::Handler, Place::PostStop, Place::Destructor}) {
        cases.push_back({Kind::Abort, place, " aborted: boom"});
        cases.push_back({Kind::Poco, place, ": Runtime exception: boom"});
        cases.push_back({Kind::Std, place, ": boom"});
        cases.push_back({Kind::Int, place, ""});
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<ExceptionCase>& info) {
    static const char* const kinds[] = {"Abort", "Poco", "Std", "Int"};
    static const char* const places[] = {"PreStart", "Handler", "PostStop", "Destructor"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) + "In" + places[static_cast<int>(info.param.place)];
}

INSTANTIATE_TEST_SUITE_P(EveryKindEveryPlace, ExceptionTableTest, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
