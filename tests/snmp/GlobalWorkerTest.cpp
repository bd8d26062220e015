// The process-wide SNMP worker over a recording engine and a manual clock:
// admission with per-address rates and their refill, queue release, and the
// answers it gives itself for requests it cannot hand on.

#include <gtest/gtest.h>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/snmp/GlobalSnmpWorker.h"
#include "snmp/SnmpActorTestSupport.h"

namespace {

// What the engine saw, shared with the test thread.
struct EngineRecord {
    std::mutex lock;
    std::vector<int> served;  // snmp ids, in the order the engine got them
    int cancels = 0;
    int resets = 0;
    bool outstanding = false;
    std::string throwText;

    std::vector<int> servedIds() {
        std::lock_guard<std::mutex> guard(lock);
        return served;
    }
};

class RecordingEngine : public SnmpApi {
public:
    explicit RecordingEngine(std::shared_ptr<EngineRecord> record) : m_record(std::move(record)) {}
    bool request(const ActorRef&, const SnmpRequest&, std::shared_ptr<Message> reply) override {
        std::lock_guard<std::mutex> guard(m_record->lock);
        if (!m_record->throwText.empty()) throw SnmpApiException(m_record->throwText);
        m_record->served.push_back(reply->v1().snmp().id());
        return m_record->outstanding;
    }
    bool processEvents() override { return false; }
    void cancelRequester(const ActorRef&) override {
        std::lock_guard<std::mutex> guard(m_record->lock);
        ++m_record->cancels;
    }
    void onWorkerStopped() override {}
    void onTimeout() override {}
    void resetTarget(const SnmpResetTarget&) override {
        std::lock_guard<std::mutex> guard(m_record->lock);
        ++m_record->resets;
    }

private:
    std::shared_ptr<EngineRecord> m_record;
};

InetAddr address(unsigned char last, int port = 161) {
    InetAddr host;
    unsigned char bytes[] = {192, 0, 2, last};
    host.set_addr(std::string(reinterpret_cast<char*>(bytes), 4));
    host.set_port(port);
    return host;
}

class GlobalWorkerTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        setKey("SnmpService.rate-limit", "1");
        setKey("SnmpService.queue-debug", "0");
        startSystemWithManualClock();
        startSentinel();
        m_record = std::make_shared<EngineRecord>();
        auto record = m_record;
        m_worker = spawn(GlobalSnmpWorker::props([record] { return std::make_unique<RecordingEngine>(record); }),
                         "GlobalSnmpWorker");
        m_answers = std::make_shared<Inbox>();
        m_requester = spawn(scripted([inbox = m_answers](ScriptedActor& actor) {
                                actor.onMessage = [inbox](const MessagePtr& m) { inbox->put(Received{m, Actor::sender()}); };
                            }),
                            "Requester");
    }

    void TearDown() override {
        m_answers->clear();
        stopAndWait(m_worker);
        m_worker.reset();
        m_requester.reset();
        ManualClockActorTest::TearDown();
    }

    void request(int snmpId, const InetAddr& host) {
        auto message = snmpMessage(3, snmpId);
        SnmpRequest* request = snmpOf(message).mutable_request();
        request->set_typ(SnmpRequest::GET);
        request->set_maxrepetitions(0);
        *request->mutable_target()->mutable_host() = host;
        *request->add_oids() = oidOf("1.3.6.1.2.1.1.3.0");
        m_worker->tell(m_requester, message);
    }

    void settings(bool rateLimiting) {
        auto message = snmpMessage(3, 0);
        snmpOf(message).mutable_settings()->set_maxrepetitions(0);
        if (rateLimiting) snmpOf(message).mutable_settings()->set_useratelimiting(true);
        m_worker->tell(m_requester, message);
    }

    void setRate(int64_t rate, const InetAddr* host) {
        auto message = snmpMessage(3, 0);
        snmpOf(message).mutable_set_rate()->set_rate(rate);
        if (host) *snmpOf(message).mutable_set_rate()->mutable_address() = *host;
        m_worker->tell(m_requester, message);
    }

    // Every message told to the worker before this call has been handled: a
    // request without target comes back as a failure.
    void drainWorker() {
        auto marker = snmpMessage(3, 9999);
        snmpOf(marker).mutable_request()->set_typ(SnmpRequest::GET);
        m_worker->tell(m_requester, marker);
        Received got = m_answers->take([](const Message& m) { return m.v1().snmp().id() == 9999; });
        ASSERT_TRUE(got.message);
        EXPECT_EQ(got.message->v1().snmp().failure().value(), "No target");
    }

    std::shared_ptr<EngineRecord> m_record;
    ActorRef m_worker;
    std::shared_ptr<Inbox> m_answers;
    ActorRef m_requester;
};

using Ids = std::vector<int>;

TEST_F(GlobalWorkerTest, WithoutRateLimitingEveryRequestIsServedAtOnce) {
    InetAddr device = address(1);
    setRate(1, &device);
    for (int i = 1; i <= 5; ++i) request(i, device);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3, 4, 5}));
}

TEST_F(GlobalWorkerTest, RateThreeServesThreePerRefillOldestFirst) {
    InetAddr device = address(1);
    settings(true);
    setRate(3, &device);
    drainWorker();  // started, with its first refill armed
    advance(1000);  // the first refill gives the address its three tokens
    for (int i = 1; i <= 10; ++i) request(i, device);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3}));
    EXPECT_EQ(GlobalSnmpWorker::queueStats().totalQueueLen, 7u);
    EXPECT_GE(GlobalSnmpWorker::queueStats().maxQueueLen, 7u);
    advance(1000);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3, 4, 5, 6}));
    advance(1000);
    // The worker arms its next refill when it handles this one: the clock
    // moves on only after that.
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    advance(1000);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(GlobalSnmpWorker::queueStats().totalQueueLen, 0u);

    // Another port of the same address shares the tokens.
    advance(1000);
    for (int i = 11; i <= 14; ++i) request(i, address(1, 1161 + i));
    drainWorker();
    EXPECT_EQ(m_record->servedIds().size(), 13u);
    // An address without a rate is not limited.
    for (int i = 20; i <= 24; ++i) request(i, address(2));
    drainWorker();
    EXPECT_EQ(m_record->servedIds().size(), 18u);
}

TEST_F(GlobalWorkerTest, QueuedRequestsAreReleasedWhenTheLimitGoes) {
    InetAddr first = address(1);
    InetAddr second = address(2);
    settings(true);
    setRate(1, &first);
    setRate(1, &second);
    for (int i = 1; i <= 3; ++i) request(i, first);
    for (int i = 4; i <= 6; ++i) request(i, second);
    drainWorker();
    EXPECT_TRUE(m_record->servedIds().empty());
    // A negative rate means no limit, as 0 does: the queue goes out now.
    setRate(-5, &first);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3}));
    request(7, first);
    drainWorker();
    EXPECT_EQ(m_record->servedIds().size(), 4u);
    // Switching rate limiting off serves what still waits.
    settings(false);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3, 7, 4, 5, 6}));
}

TEST_F(GlobalWorkerTest, BadInputIsAnsweredOrLoggedAndTheWorkerGoesOn) {
    // A rate without an address.
    setRate(3, nullptr);
    auto noAddr = snmpMessage(3, 0);
    snmpOf(noAddr).mutable_set_rate()->mutable_address()->set_port(161);
    m_worker->tell(m_requester, noAddr);
    drainWorker();
    EXPECT_EQ(m_logger->countContaining("ignoring set_rate without address"), 2u);

    // The engine refuses a request.
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        m_record->throwText = "oid path component out of range";
    }
    request(5, address(1));
    Received failure = m_answers->take([](const Message& m) { return m.v1().snmp().id() == 5; });
    ASSERT_TRUE(failure.message);
    EXPECT_EQ(failure.message->id, 3);
    EXPECT_EQ(failure.message->v1().snmp().failure().value(), "SnmpApiException: oid path component out of range");
    EXPECT_EQ(failure.message->v1().snmp().failure().packets().sent(), 0);
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        m_record->throwText.clear();
    }
    request(6, address(1));
    auto reset = snmpMessage(3, 0);
    *snmpOf(reset).mutable_reset_target()->mutable_host() = address(1);
    m_worker->tell(m_requester, reset);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{6}));
    EXPECT_EQ(m_record->resets, 1);
}

TEST_F(GlobalWorkerTest, AnEndedRequesterIsCancelled) {
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        m_record->outstanding = true;
    }
    ActorRef shortLived = spawn(scripted([](ScriptedActor&) {}), "ShortLived");
    auto message = snmpMessage(3, 1);
    snmpOf(message).mutable_request()->set_typ(SnmpRequest::GET);
    *snmpOf(message).mutable_request()->mutable_target()->mutable_host() = address(1);
    m_worker->tell(shortLived, message);
    drainWorker();
    stopAndWait(shortLived);
    shortLived.reset();
    drainWorker();
    std::lock_guard<std::mutex> guard(m_record->lock);
    EXPECT_EQ(m_record->cancels, 1);
}

TEST_F(GlobalWorkerTest, EachSessionsLimitCoversOnlyItsOwnRequests) {
    auto otherAnswers = std::make_shared<Inbox>();
    ActorRef other = spawn(scripted([inbox = otherAnswers](ScriptedActor& actor) {
                               actor.onMessage = [inbox](const MessagePtr& m) { inbox->put(Received{m, Actor::sender()}); };
                           }),
                           "OtherSession");
    auto from = [this](const ActorRef& requester, std::shared_ptr<Message> message) { m_worker->tell(requester, message); };
    auto settingsOf = [](bool on) {
        auto message = snmpMessage(3, 0);
        snmpOf(message).mutable_settings()->set_maxrepetitions(0);
        snmpOf(message).mutable_settings()->set_useratelimiting(on);
        return message;
    };
    auto requestOf = [](int snmpId, const InetAddr& host) {
        auto message = snmpMessage(3, snmpId);
        snmpOf(message).mutable_request()->set_typ(SnmpRequest::GET);
        *snmpOf(message).mutable_request()->mutable_target()->mutable_host() = host;
        return message;
    };
    InetAddr device = address(1);
    settings(true);
    setRate(1, &device);
    drainWorker();
    advance(1000);
    for (int i = 1; i <= 3; ++i) request(i, device);
    // Another session that never asked for limiting.
    for (int i = 11; i <= 13; ++i) from(other, requestOf(i, device));
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 11, 12, 13}));
    // Its settings switch nothing for the first session.
    from(other, settingsOf(false));
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 11, 12, 13}));
    advance(1000);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 11, 12, 13, 2}));
    // Switched off by its own session, the rest goes out at once.
    settings(false);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 11, 12, 13, 2, 3}));
    otherAnswers->clear();
    stopAndWait(other);
}

TEST_F(GlobalWorkerTest, TheFirstRefillFollowsTheSwitchAtOnce) {
    // SnmpService.rate-limit at its default arms no refill at start.
    stopAndWait(m_worker);
    setKey("SnmpService.rate-limit", "0");
    auto record = m_record;
    m_worker = spawn(GlobalSnmpWorker::props([record] { return std::make_unique<RecordingEngine>(record); }),
                     "GlobalSnmpWorker2");
    InetAddr device = address(1);
    setRate(3, &device);
    settings(true);
    for (int i = 1; i <= 5; ++i) request(i, device);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3}));
    advance(1000);
    drainWorker();
    EXPECT_EQ(m_record->servedIds(), (Ids{1, 2, 3, 4, 5}));
}

}  // namespace
