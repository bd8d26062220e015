// The UDP port set of the collectors: which ports a list keeps, releases and
// asks for, the platform's port mapping, replaced and ended listeners.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "actor/InboxActor.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/net/UdpPortSet.h"

namespace {

int tftpMapping(int port) { return port == 10069 ? 69 : port; }
std::string invalidLine(std::string const& item) { return "bad port item '" + item + "'"; }
void changeLine(std::string const& text) { log(6, "change: " + text); }

// Owns a port set the way a collector does, and runs the test's steps on it
// as itself, one test message each.
class PortOwner : public Actor {
public:
    using Actor::receive;
    using Step = std::function<void(UdpPortSet&)>;

    struct Steps {
        std::mutex lock;
        std::deque<Step> queue;
    };

    PortOwner(ActorRef udpService, std::shared_ptr<Steps> steps, std::shared_ptr<Probe> probe)
        : m_ports(std::move(udpService), UdpPortSet::Settings{&tftpMapping, &invalidLine, &changeLine}),
          m_steps(std::move(steps)),
          m_probe(std::move(probe)) {}

    void receive(int, const UdpEvent& event) override {
        if (event.has_bound()) m_ports.onBound(event.bound());
    }
    void terminated() override { m_probe->record(m_ports.onTerminated() ? "rebinding" : "not held"); }
    void receive(const TestProtobuf& test) override {
        Step step;
        {
            std::lock_guard<std::mutex> guard(m_steps->lock);
            step = std::move(m_steps->queue.front());
            m_steps->queue.pop_front();
        }
        step(m_ports);
        m_probe->record("step " + std::to_string(test.value()) + ": " + m_ports.portsText());
    }

private:
    UdpPortSet m_ports;
    std::shared_ptr<Steps> m_steps;
    std::shared_ptr<Probe> m_probe;
};

bool isBindRequest(const Message& m) { return m.v1().udp_proxy_control().has_create_bound_session(); }
int portOfRequest(const Received& r) {
    return r.message ? int(r.message->v1().udp_proxy_control().create_bound_session().bind().local_address().port()) : -1;
}

class UdpPortSetTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
        m_udpService = spawn(inboxProps(m_requests), "UdpService");
        m_owner = spawn(Props([udp = m_udpService, steps = m_steps, probe = m_probe]() -> Actor* {
                            return new PortOwner(udp, steps, probe);
                        }),
                        "Owner");
    }

    void TearDown() override {
        // The inboxes hold references to the actors that sent them messages.
        stopSystem();
        m_requests->clear();
        m_listenerInbox->clear();
        m_udpService.reset();
        m_owner.reset();
        ActorTest::TearDown();
    }

    // Runs `step` in the owner and returns the held ports after it.
    std::string run(PortOwner::Step step) {
        {
            std::lock_guard<std::mutex> guard(m_steps->lock);
            m_steps->queue.push_back(std::move(step));
        }
        const int number = ++m_stepNumber;
        m_owner->tell(ActorRef(), testMessage(number));
        const std::string prefix = "step " + std::to_string(number) + ": ";
        EXPECT_TRUE(eventually([&] {
            for (const std::string& event : m_probe->events()) {
                if (event.rfind(prefix, 0) == 0) return true;
            }
            return false;
        }));
        for (const std::string& event : m_probe->events()) {
            if (event.rfind(prefix, 0) == 0) return event.substr(prefix.size());
        }
        return "";
    }

    // The ports asked for since the last call, in order: a marker request
    // (port 1) made last tells that nothing else is on its way.
    std::vector<int> requested() {
        run([](UdpPortSet& ports) { ports.bind(1); });
        std::vector<int> ports;
        for (int port = portOfRequest(m_requests->take(isBindRequest)); port != 1 && port != -1;
             port = portOfRequest(m_requests->take(isBindRequest))) {
            ports.push_back(port);
        }
        return ports;
    }

    // A listener that reports `port` bound to the owner.
    ActorRef bound(uint16_t port) {
        ActorRef listener = spawn(inboxProps(m_listenerInbox), "Listener" + std::to_string(++m_listeners));
        auto message = newMessage(Message::kInternalId);
        InetAddr* local = message->protocol.mutable_v1()->mutable_udp_event()->mutable_bound();
        local->set_addr(std::string(4, '\0'));
        local->set_port(port);
        m_owner->tell(listener, message);
        return listener;
    }

    std::shared_ptr<Inbox> m_requests = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_listenerInbox = std::make_shared<Inbox>();
    std::shared_ptr<PortOwner::Steps> m_steps = std::make_shared<PortOwner::Steps>();
    std::shared_ptr<Probe> m_probe = std::make_shared<Probe>();
    ActorRef m_udpService;
    ActorRef m_owner;
    int m_stepNumber = 0;
    int m_listeners = 0;
};

TEST_F(UdpPortSetTest, AListKeepsItsPlainSpellingsReleasesTheRestAndAsksForWhatIsMissing) {
    run([](UdpPortSet& ports) { ports.apply("2055, 6343"); });
    EXPECT_EQ(requested(), (std::vector<int>{2055, 6343}));
    ActorRef first = bound(2055);
    bound(6343);
    EXPECT_EQ(run([](UdpPortSet&) {}), "2055 6343 ");

    // "02055" names the held port in another spelling: released and asked
    // for again. Bad items are told and skipped.
    EXPECT_EQ(run([](UdpPortSet& ports) { ports.apply("02055, 6343, abc, 9995, 70000"); }), "6343 ");
    ActorCell::awaitTermination(first);
    EXPECT_EQ(requested(), (std::vector<int>{2055, 9995}));
    EXPECT_EQ(m_logger->countContaining("4 bad port item 'abc'"), 1u);
    EXPECT_EQ(m_logger->countContaining("4 bad port item '70000'"), 1u);
    EXPECT_EQ(m_logger->countContaining("6 change: Unbinding from port 2055"), 1u);
    EXPECT_EQ(m_logger->countContaining("6 change: Binding to port 02055"), 1u);
    EXPECT_EQ(m_logger->countContaining("6 change: Binding to port 6343"), 1u);  // the first apply only
    // A released listener that ends is not asked for again.
    EXPECT_EQ(m_probe->count("rebinding") + m_probe->count("not held"), 0u);

    bound(2055);
    bound(9995);
    // The missing ones only, each told; the held ones stay untouched.
    EXPECT_EQ(run([](UdpPortSet& ports) { ports.bindMissing("2055, 514, 9995"); }), "2055 6343 9995 ");
    EXPECT_EQ(requested(), (std::vector<int>{514}));
    EXPECT_EQ(m_logger->countContaining("6 Rebinding on port 514"), 1u);
    // Every listed port, held or not.
    run([](UdpPortSet& ports) { ports.bindAll("2055,x,514"); });
    EXPECT_EQ(requested(), (std::vector<int>{2055, 514}));

    EXPECT_EQ(run([](UdpPortSet& ports) { ports.releaseAll(); }), "");
    EXPECT_EQ(requested(), (std::vector<int>{}));
}

TEST_F(UdpPortSetTest, AMappedPortIsFoundByTheCheckButNeverKeptByAList) {
    run([](UdpPortSet& ports) { ports.apply("10069"); });
    EXPECT_EQ(requested(), (std::vector<int>{69}));
    ActorRef listener = bound(69);
    run([](UdpPortSet& ports) { ports.bindMissing("10069"); });
    EXPECT_EQ(requested(), (std::vector<int>{}));
    // The item's text is not the held port's: released and asked for again.
    EXPECT_EQ(run([](UdpPortSet& ports) { ports.apply("10069"); }), "");
    EXPECT_EQ(requested(), (std::vector<int>{69}));
    ActorCell::awaitTermination(listener);
}

TEST_F(UdpPortSetTest, AnEndedListenerIsAskedForAgainAndASecondReportReplacesTheFirst) {
    run([](UdpPortSet& ports) { ports.apply("2055"); });
    EXPECT_EQ(requested(), (std::vector<int>{2055}));
    ActorRef first = bound(2055);
    ActorRef second = bound(2055);
    // The first is released (and unwatched: its end asks for nothing).
    EXPECT_EQ(run([&](UdpPortSet& ports) { EXPECT_EQ(ports.portOf(second), 2055); }), "2055 ");
    ActorCell::awaitTermination(first);
    EXPECT_TRUE(m_logger->waitForLine("duplicate udp session bound; replacing current session"));

    stopAndWait(second);
    ASSERT_TRUE(m_probe->waitFor("rebinding"));
    EXPECT_EQ(m_probe->count("not held"), 0u);
    EXPECT_EQ(run([&](UdpPortSet& ports) { EXPECT_EQ(ports.portOf(second), 0); }), "");
    EXPECT_EQ(requested(), (std::vector<int>{2055}));
    EXPECT_TRUE(m_logger->waitForLine("udp port terminated; attempting to rebind to port 2055"));
}

}  // namespace
