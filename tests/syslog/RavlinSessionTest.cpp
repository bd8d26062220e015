// The syslog service and session against stand-ins for the agent, the UDP
// service, the listeners and the forwarders, under a manual timer clock.

#include <gtest/gtest.h>

#include "SyslogTestSupport.h"

namespace {

bool isConnected(const Message& m) { return m.v1().ravlin().has_connected(); }

TEST_F(SyslogSessionTest, SessionRegistersThenAnswersConnectedUnderItsId) {
    start();
    ActorRef session = createSession(12);
    EXPECT_EQ(actorNameText(session), "RavlinSession12");
    Received connected = m_agentInbox->take(isConnected);
    ASSERT_TRUE(connected.message);
    EXPECT_EQ(connected.message->id, 12);
    EXPECT_EQ(connected.message->ctx.gate_session().id(), 12);
    EXPECT_EQ(connected.sender, session);
}

TEST_F(SyslogSessionTest, ReplacementWaitsForTheOldSessionToEnd) {
    start();
    ActorRef first = createSession(3);
    bindListener(5514);
    ActorRef second = createSession(4);
    EXPECT_EQ(actorNameText(second), "RavlinSession4");
    ActorCell::awaitTermination(first);
    EXPECT_NE(first, second);
}

TEST_F(SyslogSessionTest, SyslogAtTheServiceIdIsUnhandled) {
    start();
    m_service->tell(ActorRef(), configMessage(RavlinService::kEndpointId, true));
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message: id:-10"));
}

TEST_F(SyslogSessionTest, ConfigBindsEachPortOnceAndOffUnbindsThem) {
    setKey("RavlinCollector.udp-ports", " 5514 , 10069");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true, 7, 9));
    Received first = m_udpInbox->take(isBindRequest);
    Received second = m_udpInbox->take(isBindRequest);
    ASSERT_TRUE(first.message && second.message);
    EXPECT_EQ(bindPortOf(*first.message), 5514);
    EXPECT_EQ(bindPortOf(*second.message), 69);
    const auto& create = first.message->v1().udp_proxy_control().create_bound_session();
    EXPECT_EQ(create.create_for(), -1001);
    EXPECT_EQ(first.message->id, -1001);
    EXPECT_EQ(create.bind().local_address().addr(), std::string(4, '\0'));
    ActorRef listener5514 = bindListener(5514);
    ActorRef listener69 = bindListener(69);

    // The same switch again changes nothing, even with another list.
    setKey("RavlinCollector.udp-ports", "6000");
    m_session->tell(ActorRef(), configMessage(5, true));
    m_newInbox->take([](const Message& m) { return m.v1().ravlin().has_config(); });
    m_newInbox->take([](const Message& m) { return m.v1().ravlin().has_config(); });
    EXPECT_EQ(m_udpInbox->count(isBindRequest), 0u);

    m_session->tell(ActorRef(), configMessage(5, false));
    ActorCell::awaitTermination(listener5514);
    ActorCell::awaitTermination(listener69);
    EXPECT_TRUE(m_logger->waitForLine("Disconnecting from ports"));
}

TEST_F(SyslogSessionTest, AToggleRebindsTheMappedPortButTheCheckFindsIt) {
    setKey("RavlinCollector.udp-ports", "10069");
    setKey("Ravlin.check-ports", "1");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    ASSERT_TRUE(m_udpInbox->take(isBindRequest).message);
    bindListener(69);
    tick(SyslogTimers::checkPortConfig());
    tick(SyslogTimers::logStateTimer());
    ASSERT_TRUE(m_report->waitForLine("Bound Ports: 69 \n"));
    EXPECT_EQ(m_udpInbox->count(isBindRequest), 0u);
}

TEST_F(SyslogSessionTest, BadPortItemsAreSkippedAndTheRestBound) {
    setKey("RavlinCollector.udp-ports", "abc, ,5514,");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    Received request = m_udpInbox->take(isBindRequest);
    ASSERT_TRUE(request.message);
    EXPECT_EQ(bindPortOf(*request.message), 5514);
    EXPECT_TRUE(m_logger->waitForLine("Skipping invalid syslog port 'abc'"));
    EXPECT_TRUE(m_logger->waitForLine("Skipping invalid syslog port ''"));
    // The session is alive and answers a report.
    tick(SyslogTimers::logStateTimer());
    EXPECT_TRUE(m_report->waitForLine("--- Session Report ---"));
}

TEST_F(SyslogSessionTest, AListenerThatEndsIsBoundAgain) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    ASSERT_TRUE(m_udpInbox->take(isBindRequest).message);
    ActorRef listener = bindListener(5514);
    stopAndWait(listener);
    Received again = m_udpInbox->take(isBindRequest);
    ASSERT_TRUE(again.message);
    EXPECT_EQ(bindPortOf(*again.message), 5514);
    EXPECT_TRUE(m_logger->waitForLine("udp port terminated; attempting to rebind to port 5514"));
}

TEST_F(SyslogSessionTest, AnEndingSessionStopsItsListeners) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    ASSERT_TRUE(m_udpInbox->take(isBindRequest).message);
    ActorRef listener = bindListener(5514);
    tick(SyslogTimers::logStateTimer());
    ASSERT_TRUE(m_report->waitForLine("Bound Ports: 5514 \n"));
    stopAndWait(m_session);
    ActorCell::awaitTermination(listener);
    EXPECT_TRUE(m_logger->waitForLine("Session terminated; will not be recreated."));
}

TEST_F(SyslogSessionTest, LocalSwitchOffHoldsTheBindUntilARefreshSeesItOn) {
    setKey("Ravlin.enable", "0");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    tick(SyslogTimers::logStateTimer());
    ASSERT_TRUE(m_report->waitForLine("Bound Ports: \n"));
    EXPECT_EQ(m_udpInbox->count(isBindRequest), 0u);
    setKey("Ravlin.enable", "1");
    advance(60000);
    Received request = m_udpInbox->take(isBindRequest);
    ASSERT_TRUE(request.message);
    EXPECT_EQ(bindPortOf(*request.message), 5514);
}

TEST_F(SyslogSessionTest, ConfigGoesUnchangedToTheNewClusterOnly) {
    start();
    createSession(5);
    auto config = configMessage(5, false, 0, 0, "wss://127.0.0.1:1/", "t");
    m_session->tell(ActorRef(), config);
    Received got = m_newInbox->take([](const Message& m) { return m.v1().ravlin().has_config(); });
    EXPECT_EQ(got.message.get(), config.get());
    EXPECT_EQ(got.sender, m_session);
    EXPECT_EQ(m_oldInbox->count([](const Message& m) { return m.v1().ravlin().has_config(); }), 0u);
}

// Datagrams while collection is on: per device, the decision and the
// counters of the next statistics report.
TEST_F(SyslogSessionTest, EachDatagramIsForwardedOrCountedOnce) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true, 0, 77));
    const std::vector<DeviceSetup> devices = {
        {1, {ipv4(127, 0, 0, 2)}},                                          // forwards all
        {2, {ipv4(127, 0, 0, 3)}, RavlinDeviceStatus::APPROVED, 0x08},      // drops errors
        {3, {ipv4(127, 0, 0, 4)}, RavlinDeviceStatus::PENDING},             // unapproved
        {4, {ipv4(127, 0, 0, 5)}, 99},                                      // unlisted approval
        {5, {ipv4(127, 0, 0, 6)}, RavlinDeviceStatus::APPROVED, -1, 0},     // rate 0
        {6, {ipv4(127, 0, 0, 7)}, RavlinDeviceStatus::APPROVED, 0, -1},     // mask 0
        {8, {ipv4(127, 0, 0, 8)}},                                          // shares with 9, lower id
        {9, {ipv4(127, 0, 0, 8), ipv4(127, 0, 0, 9)}},
        {10, {ipv4(127, 0, 0, 10, 514)}},                                   // a port never matches
        {11, {ipv4(127, 0, 0, 11)}, RavlinDeviceStatus::APPROVED, -1, 2147483648LL},  // unlimited
    };
    for (const auto& d : devices) m_session->tell(ActorRef(), statusMessage(5, d));
    struct Sent {
        InetAddr from;
        std::string payload;
    };
    const std::vector<Sent> traffic = {
        {ipv4(127, 0, 0, 2, 514), "<11>err"},
        {ipv4(127, 0, 0, 2, 40000), std::string("<14>nul\0and newline\n", 19)},
        {ipv4(127, 0, 0, 3, 1), "<11>err"},
        {ipv4(127, 0, 0, 3, 1), "<14>info"},
        {ipv4(127, 0, 0, 3, 1), "no pri"},
        {ipv4(127, 0, 0, 4, 1), "<14>x"},
        {ipv4(127, 0, 0, 5, 1), "<14>x"},
        {ipv4(127, 0, 0, 6, 1), "<14>x"},
        {ipv4(127, 0, 0, 6, 1), "<14>y"},
        {ipv4(127, 0, 0, 7, 1), "<11>x"},
        {ipv4(127, 0, 0, 8, 1), "<14>x"},
        {ipv4(127, 0, 0, 9, 1), "<14>x"},
        {ipv4(127, 0, 0, 10, 514), "<14>x"},
        {ipv4(127, 0, 0, 11, 1), "<14>x"},
    };
    for (const auto& s : traffic) datagram(s.from, s.payload);
    awaitAcks(int(traffic.size()));

    // received, sent, unapproved, filtered, limited per device id.
    const std::map<uint64_t, std::array<int64_t, 5>> expected = {
        {1, {2, 2, 0, 0, 0}}, {2, {3, 2, 0, 1, 0}}, {3, {1, 0, 1, 0, 0}}, {4, {1, 0, 1, 0, 0}},
        {5, {2, 0, 0, 0, 2}}, {6, {1, 1, 0, 0, 0}}, {8, {1, 1, 0, 0, 0}}, {9, {1, 1, 0, 0, 0}},
        {10, {0, 0, 0, 0, 0}}, {11, {1, 1, 0, 0, 0}},
    };
    tick(SyslogTimers::deviceStatsTimer());
    auto stats = takeStats(expected.size());
    ASSERT_EQ(stats.size(), expected.size());
    auto it = expected.begin();
    for (const auto& report : stats) {
        EXPECT_EQ(report.exporter_id(), it->first);
        EXPECT_EQ(report.client_id(), 77u);
        EXPECT_EQ(report.domain_prefix(), "acme");
        ASSERT_EQ(report.device_statistics_size(), 5);
        int64_t others = 0;
        for (int n = 0; n < 5; ++n) {
            EXPECT_EQ(report.device_statistics(n).type(), n + 1);
            EXPECT_EQ(report.device_statistics(n).value(), it->second[n]) << "device " << it->first << " entry " << n;
            if (n > 0) others += report.device_statistics(n).value();
        }
        EXPECT_EQ(report.device_statistics(0).value(), others);
        ++it;
    }

    // The forwarded logs, in arrival order.
    std::vector<syslog::v1::forwarder::LogRaw> logs;
    for (int i = 0; i < 8; ++i) {
        Received r = m_newInbox->take(isLogRaw);
        ASSERT_TRUE(r.message) << i;
        logs.push_back(forwarded(*r.message).log_raw());
    }
    EXPECT_EQ(m_newInbox->count(isLogRaw), 0u);
    EXPECT_EQ(logs[0].log(), "<11>err");
    EXPECT_EQ(logs[1].log(), std::string("<14>nul\0and newline\n", 19));
    EXPECT_EQ(logs[1].exporter_src_addr(), "127.0.0.2");
    EXPECT_EQ(logs[1].exporter_id(), 1u);
    EXPECT_EQ(logs[1].msp_id(), 18446744073709551615u);
    EXPECT_EQ(logs[1].client_id(), 77u);
    EXPECT_GT(logs[1].ingestion_time(), 1600000000000);
    EXPECT_FALSE(logs[1].heartbeat());
    EXPECT_TRUE(logs[1].uuid().empty());
    EXPECT_EQ(logs[3].log(), "no pri");
    EXPECT_EQ(logs[5].exporter_id(), 8u);
    EXPECT_EQ(logs[6].exporter_id(), 9u);

    // The source with a port belongs to no device.
    Received unknown = m_newInbox->take(isUnknown);
    ASSERT_TRUE(unknown.message);
    EXPECT_EQ(forwarded(*unknown.message).event().device_unknown().exporter_src_addr(), "127.0.0.10");
    EXPECT_EQ(forwarded(*unknown.message).event().domain_prefix(), "acme");
    EXPECT_EQ(forwarded(*unknown.message).event().client_id(), 77);

    // Counters start again after each report.
    tick(SyslogTimers::deviceStatsTimer());
    for (const auto& report : takeStats(expected.size())) {
        for (const auto& entry : report.device_statistics()) EXPECT_EQ(entry.value(), 0);
    }
}

TEST_F(SyslogSessionTest, CollectionOffAcksAndTouchesNothing) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), statusMessage(5, {1, {ipv4(127, 0, 0, 2)}}));
    datagram(ipv4(127, 0, 0, 2, 1), "<14>x");
    datagram(ipv4(127, 0, 0, 9, 1), "<14>x");
    awaitAcks(2);
    tick(SyslogTimers::deviceStatsTimer());
    auto stats = takeStats(1);
    for (const auto& entry : stats.at(0).device_statistics()) EXPECT_EQ(entry.value(), 0);
    EXPECT_EQ(m_newInbox->count(isUnknown), 0u);
    EXPECT_EQ(m_newInbox->count(isLogRaw), 0u);
}

TEST_F(SyslogSessionTest, UnknownSourceIsReportedAtOnceThenEachInterval) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    datagram(ipv4(127, 0, 0, 9, 1000), "<14>first");
    datagram(ipv4(127, 0, 0, 9, 2000), "<14>second");
    awaitAcks(2);
    ASSERT_TRUE(m_newInbox->take(isUnknown).message);
    EXPECT_EQ(m_newInbox->count(isUnknown), 0u);
    advance(60000);
    Received again = m_newInbox->take(isUnknown);
    ASSERT_TRUE(again.message);
    EXPECT_EQ(forwarded(*again.message).event().device_unknown().exporter_src_addr(), "127.0.0.9");
    tick(SyslogTimers::logStateTimer());
    EXPECT_TRUE(m_report->waitForLine("Unknown Device: ip address = 127.0.0.9; lastMessage = <14>second\n"));

    // Once a device lists it, it is no longer unknown.
    m_session->tell(ActorRef(), statusMessage(5, {3, {ipv4(127, 0, 0, 9)}}));
    advance(60000);
    tick(SyslogTimers::deviceStatsTimer());
    takeStats(1);
    EXPECT_EQ(m_newInbox->count(isUnknown), 0u);
}

// A sender rotating its address gets a few reports a period, not one per
// datagram; the rest are counted and the table's own report names them.
TEST_F(SyslogSessionTest, UnknownSenderReportsAreLimitedPerPeriod) {
    setKey("Ravlin.unknown-device-reports-per-period", "3");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    m_session->tell(ActorRef(), statusMessage(5, {1, {ipv4(127, 0, 0, 2)}}));
    for (int i = 1; i <= 10; ++i) datagram(ipv4(127, 0, 2, i, 7), "m");
    datagram(ipv4(127, 0, 0, 2, 1), "<14>x");  // forwarded after every report before it
    awaitAcks(11);
    ASSERT_TRUE(m_newInbox->take(isLogRaw).message);
    EXPECT_EQ(m_newInbox->count(isUnknown), 3u);
    m_newInbox->clear();

    advance(60000);  // the period ends: every held address is reported once
    ASSERT_TRUE(m_logger->waitForLine("4 Reports of 7 unknown senders held back in the last period"));
    tick(SyslogTimers::logStateTimer());
    EXPECT_TRUE(m_report->waitForLine("Unknown Device Reports Held Back: 7\n"));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(m_newInbox->take(isUnknown).message) << i;

    // A new period admits new reports again.
    datagram(ipv4(127, 0, 3, 1, 7), "m");
    awaitAcks(1);
    Received fresh = m_newInbox->take(isUnknown);
    ASSERT_TRUE(fresh.message);
    EXPECT_EQ(forwarded(*fresh.message).event().device_unknown().exporter_src_addr(), "127.0.3.1");
}

TEST_F(SyslogSessionTest, UnknownTableEvictsBeyondItsCap) {
    setKey("Ravlin.max-unknown-devices", "2");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    for (int i = 1; i <= 4; ++i) datagram(ipv4(127, 0, 1, i, 7), "m");
    awaitAcks(4);
    tick(SyslogTimers::logStateTimer());
    ASSERT_TRUE(m_report->waitForLine("Unknown Devices Evicted: 2\n"));
    const auto lines = m_report->lines();
    EXPECT_EQ(lines.back().find("127.0.1.1;"), std::string::npos);
    EXPECT_NE(lines.back().find("127.0.1.4;"), std::string::npos);
}

TEST_F(SyslogSessionTest, BothClustersGetTheSameMessageWhenBothAreOn) {
    setKey("Ravlin.enable-old-cluster", "1");
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    datagram(ipv4(127, 0, 0, 9, 1), "x");
    Received toOld = m_oldInbox->take(isUnknown);
    Received toNew = m_newInbox->take(isUnknown);
    ASSERT_TRUE(toOld.message && toNew.message);
    EXPECT_EQ(toOld.message.get(), toNew.message.get());
}

TEST_F(SyslogSessionTest, InvalidDeviceIdChangesNothing) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), statusMessage(5, {0, {ipv4(127, 0, 0, 2)}}));
    m_session->tell(ActorRef(), statusMessage(5, {-4, {ipv4(127, 0, 0, 2)}}));
    EXPECT_TRUE(m_logger->waitForLine("Received device_status for invalid device: -4"));
    tick(SyslogTimers::deviceStatsTimer());
    tick(SyslogTimers::logStateTimer());
    ASSERT_TRUE(m_report->waitForLine("--- Session Report ---"));
    EXPECT_EQ(m_newInbox->count(isStats), 0u);
}

TEST_F(SyslogSessionTest, ReportListsPortsDevicesAndUnknownSources) {
    start();
    createSession(5);
    m_session->tell(ActorRef(), configMessage(5, true));
    ASSERT_TRUE(m_udpInbox->take(isBindRequest).message);
    bindListener(5514);
    m_session->tell(ActorRef(), statusMessage(5, {7, {ipv4(192, 0, 2, 7)}, 1, 192, 5}));
    tick(SyslogTimers::logStateTimer());
    ASSERT_TRUE(m_report->waitForLine("--- Session Report ---"));
    EXPECT_EQ(m_report->lines().back(),
              "6 --- Session Report ---\nDomain Prefix: acme\nBound Ports: 5514 \n"
              "Device: 7; approvalState = 1; ip addresses = { 192.0.2.7, }; filters = { severity=192, }; "
              "limiter = { tokens=50; size=50; refill=5}; lastMessage = \n");
}

}  // namespace
