// The engine against a private snmpd on loopback.

#include <chrono>

#include "snmp/EngineTestSupport.h"

namespace {

const std::string kSysDescr = ".1.3.6.1.2.1.1.1.0";
const std::string kSystem = ".1.3.6.1.2.1.1";
const std::string kSysContact = ".1.3.6.1.2.1.1.4.0";

// Carries the request that reached `relay` to the suite's snmpd through
// `client` and sends its answer back `times` times; false when either side
// stayed silent.
bool relayToSnmpd(BlackHole& relay, BlackHole& client, int times) {
    BlackHole::Datagram asked = relay.receive(5000);
    if (asked.bytes.empty()) return false;
    client.sendTo(g_snmpd->port(0), asked.bytes);
    BlackHole::Datagram answered = client.receive(5000);
    if (answered.bytes.empty()) return false;
    for (int i = 0; i < times; ++i) relay.sendTo(asked.from, answered.bytes);
    return true;
}

SnmpTarget::SnmpAuthProtocol authOf(const std::string& token) {
    static const std::map<std::string, SnmpTarget::SnmpAuthProtocol> table = {
        {"MD5", SnmpTarget::SNMP_AUTH_MD5},       {"SHA", SnmpTarget::SNMP_AUTH_SHA},
        {"SHA-224", SnmpTarget::SNMP_AUTH_SHA224}, {"SHA-256", SnmpTarget::SNMP_AUTH_SHA256},
        {"SHA-384", SnmpTarget::SNMP_AUTH_SHA384}, {"SHA-512", SnmpTarget::SNMP_AUTH_SHA512},
    };
    return table.at(token);
}

SnmpTarget::SnmpPrivacyProtocol privOf(const std::string& token) {
    static const std::map<std::string, SnmpTarget::SnmpPrivacyProtocol> table = {
        {"DES", SnmpTarget::SNMP_PRIVACY_DES},
        {"AES", SnmpTarget::SNMP_PRIVACY_AES},
        {"AES-192", SnmpTarget::SNMP_PRIVACY_AES192},
        {"AES-256", SnmpTarget::SNMP_PRIVACY_AES256},
        {"AES192C", SnmpTarget::SNMP_PRIVACY_AES192_3DESKEYEXT},
        {"AES256C", SnmpTarget::SNMP_PRIVACY_AES256_3DESKEYEXT},
    };
    return table.at(token);
}

SnmpTarget userTarget(const SnmpdPeer::User& user, int index, const std::string& authPass = SnmpdPeer::kAuthPass) {
    SnmpTarget target;
    *target.mutable_host() = snmpdDevice(index);
    SnmpUserSecurity* security = target.mutable_user();
    security->set_security_name(user.name);
    if (*user.auth) {
        security->set_auth_protocol(authOf(user.auth));
        security->set_auth_passphrase(authPass);
    }
    if (*user.priv) {
        security->set_privacy_protocol(privOf(user.priv));
        security->set_privacy_passphrase(SnmpdPeer::kPrivPass);
    }
    return target;
}

}  // namespace

TEST_F(EngineTest, CommunityRequestsEachGetOneAnswer) {
    struct Case {
        const char* what;
        SnmpTarget::SnmpVersion version;
        SnmpRequest::Type type;
        std::string oid;
        int maxRepetitions;
        int bindings;
    };
    const Case cases[] = {
        {"v1 get", SnmpTarget::SNMP_VER_1, SnmpRequest::GET, kSysDescr, 0, 1},
        {"v2c get", SnmpTarget::SNMP_VER_2C, SnmpRequest::GET, kSysDescr, 0, 1},
        {"v1 get-next", SnmpTarget::SNMP_VER_1, SnmpRequest::GET_NEXT, kSystem, 0, 1},
        {"v2c get-next", SnmpTarget::SNMP_VER_2C, SnmpRequest::GET_NEXT, kSystem, 0, 1},
        {"v2c get-bulk", SnmpTarget::SNMP_VER_2C, SnmpRequest::GET_BULK, kSystem, 3, 3},
        {"v2c get-bulk 0 is get-next", SnmpTarget::SNMP_VER_2C, SnmpRequest::GET_BULK, kSystem, 0, 1},
        {"v1 get-bulk is get-next", SnmpTarget::SNMP_VER_1, SnmpRequest::GET_BULK, kSystem, 5, 1},
    };
    int id = 100;
    for (const Case& c : cases) {
        SnmpMsg reply = ask(request(c.type, communityTarget(0, "public", c.version), {c.oid}, c.maxRepetitions), ++id);
        ASSERT_TRUE(reply.has_result()) << c.what << ": " << reply.ShortDebugString();
        EXPECT_EQ(reply.result().oids_size(), c.bindings) << c.what;
        EXPECT_EQ(reply.id(), id);
    }
    EXPECT_EQ(outstanding(), 0u);
    EXPECT_EQ(m_inbox->count(isSnmpAnswer), 0u);
}

TEST_F(EngineTest, NoSuchValuesMapByVersion) {
    const std::string missing = ".1.3.6.1.2.1.1.99.0";
    SnmpMsg v1 = ask(request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_1), {missing}), 1);
    ASSERT_TRUE(v1.has_result()) << v1.ShortDebugString();
    EXPECT_EQ(v1.result().oids(0).value_case(), SnmpVarBind::VALUE_NOT_SET);
    SnmpMsg v2 = ask(request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C), {missing}), 2);
    EXPECT_TRUE(v2.has_no_result()) << v2.ShortDebugString();
    SnmpMsg end = ask(request(SnmpRequest::GET_NEXT, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C),
                              {".1.3.6.1.9.9.9.9.9"}),
                      3);
    EXPECT_TRUE(end.has_no_result()) << end.ShortDebugString();
}

TEST_F(EngineTest, V3EveryProtocolPair) {
    int id = 200;
    for (const SnmpdPeer::User& user : SnmpdPeer::users()) {
        SnmpMsg reply = ask(request(SnmpRequest::GET, userTarget(user, 0), {kSysDescr}), ++id);
        ASSERT_TRUE(reply.has_result()) << user.name << ": " << reply.ShortDebugString();
        EXPECT_EQ(reply.result().oids_size(), 1) << user.name;
        EXPECT_FALSE(reply.result().oids(0).snmp_str().empty()) << user.name;
        SnmpMsg next = ask(request(SnmpRequest::GET_BULK, userTarget(user, 1), {kSystem}, 2), ++id);
        ASSERT_TRUE(next.has_result()) << user.name << ": " << next.ShortDebugString();
        EXPECT_EQ(next.result().oids_size(), 2) << user.name;
    }
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(EngineTest, SetWritesAndARefusedSetFails) {
    SnmpRequest write = request(SnmpRequest::SET, communityTarget(0, "private", SnmpTarget::SNMP_VER_2C), {kSysContact});
    write.mutable_oids(0)->set_str("kesto test");
    SnmpMsg written = ask(write, 1);
    ASSERT_TRUE(written.has_result()) << written.ShortDebugString();
    SnmpMsg read = ask(request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C), {kSysContact}), 2);
    ASSERT_TRUE(read.has_result());
    EXPECT_EQ(read.result().oids(0).snmp_str(), "kesto test");

    SnmpRequest refused = write;
    refused.mutable_target()->mutable_community()->set_community_string("public");
    SnmpMsg failed = ask(refused, 3);
    ASSERT_TRUE(failed.has_failure()) << failed.ShortDebugString();
    EXPECT_EQ(failed.failure().packets().sent(), 1);

    SnmpRequest wrongType = write;
    wrongType.mutable_oids(0)->set_i(5);
    SnmpMsg typed = ask(wrongType, 4);
    EXPECT_TRUE(typed.has_failure()) << typed.ShortDebugString();

    const SnmpdPeer::User& rw = SnmpdPeer::users()[8];
    ASSERT_STREQ(rw.name, "shaaes");
    SnmpRequest v3 = request(SnmpRequest::SET, userTarget(rw, 0), {kSysContact});
    v3.mutable_oids(0)->set_snmp_str("kesto v3");
    SnmpMsg v3Written = ask(v3, 5);
    ASSERT_TRUE(v3Written.has_result()) << v3Written.ShortDebugString();
}

TEST_F(EngineTest, CommunityIndexingReachesTheDevice) {
    SnmpRequest indexed = request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C), {kSysDescr});
    indexed.set_indexing(5);
    EXPECT_TRUE(ask(indexed, 1).has_result());
    // "public@6" is no community of the device: it stays silent.
    indexed.set_indexing(6);
    setTimeout(indexed, 200, 0);
    EXPECT_TRUE(ask(indexed, 2).has_no_result());
}

TEST_F(EngineTest, DeadDeviceTimesOutWithoutDelayingOthers) {
    BlackHole hole;
    SnmpTarget dead = communityTarget(0, "public", SnmpTarget::SNMP_VER_2C);
    *dead.mutable_host() = snmpdDevice(0, hole.port());
    SnmpRequest slow = request(SnmpRequest::GET, dead, {kSysDescr});
    // Two tries of 1.5 s: long beside five answers of a live device even on
    // a loaded machine, so waiting behind the dead one would show plainly.
    setTimeout(slow, 1500, 1);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send(slow, 1), "");
    // Answers of a live device arrive meanwhile.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(ask(request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C), {kSysDescr}),
                        10 + i)
                        .has_result());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    SnmpMsg timedOut = answer(1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(timedOut.has_no_result()) << timedOut.ShortDebugString();
    EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(EngineTest, WrongCredentialsGiveReportFailures) {
    const SnmpdPeer::User& user = SnmpdPeer::users()[8];
    SnmpMsg wrongPass = ask(request(SnmpRequest::GET, userTarget(user, 0, "wrongpass99"), {kSysDescr}), 1);
    ASSERT_TRUE(wrongPass.has_failure()) << wrongPass.ShortDebugString();
    EXPECT_EQ(wrongPass.failure().packets().sent(), 1);
    EXPECT_EQ(wrongPass.failure().packets().received(), 1);
    SnmpdPeer::User unknown{"nosuchuser", "SHA", ""};
    SnmpMsg wrongUser = ask(request(SnmpRequest::GET, userTarget(unknown, 0), {kSysDescr}), 2);
    ASSERT_TRUE(wrongUser.has_failure()) << wrongUser.ShortDebugString();
    EXPECT_NE(wrongUser.failure().value().find("Unknown user name"), std::string::npos);
    // The right passphrase again replaces the user the library holds.
    EXPECT_TRUE(ask(request(SnmpRequest::GET, userTarget(user, 0), {kSysDescr}), 3).has_result());
}

TEST_F(EngineTest, RefusedTargetsAreAnsweredWithoutSecrets) {
    setKey("SnmpService.request-debug", "1");
    setLogLevel(7);
    SnmpTarget v3Community = communityTarget(0, "secretcommunity", SnmpTarget::SNMP_VER_3);
    SnmpTarget noSecurity;
    *noSecurity.mutable_host() = snmpdDevice(0);
    SnmpTarget privOnly;
    *privOnly.mutable_host() = snmpdDevice(0);
    privOnly.mutable_user()->set_security_name("u");
    privOnly.mutable_user()->set_privacy_protocol(SnmpTarget::SNMP_PRIVACY_AES);
    privOnly.mutable_user()->set_privacy_passphrase("secretprivpass");
    SnmpTarget desEde = userTarget(SnmpdPeer::users()[8], 0);
    desEde.mutable_user()->set_privacy_protocol(SnmpTarget::SNMP_PRIVACY_DESEDE);
    SnmpTarget badAddress = communityTarget(0, "secretcommunity", SnmpTarget::SNMP_VER_2C);
    badAddress.mutable_host()->set_addr("123456");
    struct Case {
        const char* what;
        SnmpTarget target;
        const char* text;
    };
    const Case cases[] = {
        {"v3 community", v3Community, "invalid snmp target "},
        {"no security", noSecurity, "invalid snmp target "},
        {"privacy without auth", privOnly, "invalid snmp target "},
        {"3DES-EDE", desEde, "unsupported privacy protocol 4"},
        {"six address bytes", badAddress, "Invalid address length"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SnmpMsg reply = ask(request(SnmpRequest::GET, c.target, {kSysDescr}), ++id);
        ASSERT_TRUE(reply.has_failure()) << c.what;
        EXPECT_NE(reply.failure().value().find(c.text), std::string::npos) << c.what << ": " << reply.failure().value();
        EXPECT_EQ(reply.failure().packets().sent(), 0) << c.what;
        EXPECT_EQ(reply.failure().value().find("secret"), std::string::npos) << c.what;
    }
    EXPECT_EQ(outstanding(), 0u);
    EXPECT_EQ(m_logger->countContaining("secret"), 0u);
    EXPECT_EQ(m_logger->countContaining(SnmpdPeer::kAuthPass), 0u);
    EXPECT_GE(m_logger->countContaining("snmp request "), 1u);
}

TEST_F(EngineTest, UnbuildableRequestsThrowAndKeepNothing) {
    const std::vector<std::vector<int64_t>> paths = {{1, 3, -1}, {1, 3, 4294967296LL}, std::vector<int64_t>(129, 1)};
    for (const auto& path : paths) {
        SnmpRequest bad = request(SnmpRequest::GET, communityTarget(0, "public", SnmpTarget::SNMP_VER_2C), {});
        SnmpVarBind* binding = bad.add_oids();
        for (int64_t c : path) binding->add_path(c);
        std::string thrown = send(bad, 1);
        EXPECT_EQ(thrown.rfind("SnmpApiException: ", 0), 0u) << thrown;
    }
    SnmpRequest badValue = request(SnmpRequest::SET, communityTarget(0, "private", SnmpTarget::SNMP_VER_2C), {kSysContact});
    badValue.mutable_oids(0)->mutable_oid()->add_path(-1);
    EXPECT_EQ(send(badValue, 2), "SnmpApiException: oid path component out of range");
    EXPECT_EQ(outstanding(), 0u);
    EXPECT_EQ(m_inbox->count(isSnmpAnswer), 0u);
}

TEST_F(EngineTest, MaxRequestsHoldsAndReleases) {
    setKey("SnmpService.max-requests", "1");
    setKey("SnmpService.request-debug", "1");
    setLogLevel(7);
    SnmpTarget target = communityTarget(0, "public", SnmpTarget::SNMP_VER_2C);
    // A dead device holds the one slot, so the live requests queue behind it.
    BlackHole firstHole;
    SnmpTarget firstDead = target;
    *firstDead.mutable_host() = snmpdDevice(0, firstHole.port());
    SnmpRequest blocker = request(SnmpRequest::GET, firstDead, {kSysDescr});
    setTimeout(blocker, 200, 0);
    ASSERT_EQ(send(blocker, 1), "");
    for (int id = 2; id <= 4; ++id) ASSERT_EQ(send(request(SnmpRequest::GET, target, {kSysDescr}), id), "");
    EXPECT_EQ(m_logger->countContaining("queuing request for "), 3u);
    EXPECT_EQ(m_logger->countContaining("(2)"), 1u);
    EXPECT_TRUE(answer(1).has_no_result());
    for (int id = 2; id <= 4; ++id) EXPECT_TRUE(answer(id).has_result()) << id;
    EXPECT_EQ(m_logger->countContaining("processing queued request for "), 3u);

    // Held requests stay held while the limit is 0, and go once it is lifted.
    BlackHole hole;
    SnmpTarget dead = target;
    *dead.mutable_host() = snmpdDevice(0, hole.port());
    SnmpRequest slow = request(SnmpRequest::GET, dead, {kSysDescr});
    setTimeout(slow, 300, 0);
    ASSERT_EQ(send(slow, 5), "");
    ASSERT_EQ(send(request(SnmpRequest::GET, target, {kSysDescr}), 6), "");
    auto queued = [this] { return onHost<size_t>([](NetSnmpEngine& engine) { return engine.queuedCount(); }); };
    EXPECT_EQ(queued(), 1u);
    setKey("SnmpService.max-requests", "0");
    EXPECT_TRUE(answer(5).has_no_result());
    onHost<bool>([](NetSnmpEngine& engine) { return engine.processEvents(); });
    EXPECT_EQ(queued(), 1u);
    setKey("SnmpService.max-requests", "-1");
    onHost<bool>([](NetSnmpEngine& engine) { return engine.processEvents(); });
    EXPECT_TRUE(answer(6).has_result());
}

// A requester's next request to the device it asked last, with nothing else
// outstanding, is waited for briefly on the engine's own thread; when the
// device is slower, the select actor takes over and the request keeps its
// own time-out and retries.
TEST_F(EngineTest, SlowAnswerAfterTheRequestersLastKeepsTimeoutAndRetries) {
    for (int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        BlackHole hole;
        SnmpTarget dead = communityTarget(0, "public", SnmpTarget::SNMP_VER_2C);
        *dead.mutable_host() = snmpdDevice(0, hole.port());
        SnmpRequest slow = request(SnmpRequest::GET, dead, {kSysDescr});
        setTimeout(slow, 150, retries);
        // The first asks nobody's next step; the second is the same
        // requester's next one to the same device.
        for (int id : {1, 2}) EXPECT_TRUE(ask(slow, id).has_no_result());
        EXPECT_EQ(hole.drain(), 2 * (1 + retries));
        EXPECT_EQ(outstanding(), 0u);
    }
}

TEST_F(EngineTest, AnswerLaterThanTheBriefWaitStillArrives) {
    BlackHole relay;
    SnmpTarget relayed = communityTarget(0, "public", SnmpTarget::SNMP_VER_2C);
    *relayed.mutable_host() = snmpdDevice(0, relay.port());
    SnmpRequest bulk = request(SnmpRequest::GET_BULK, relayed, {kSystem}, 5);
    setTimeout(bulk, 5000, 0);
    BlackHole client;
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        // The call returns only after any wait on the engine's thread ended;
        // the device answers after that.
        ASSERT_EQ(send(bulk, id), "");
        ASSERT_TRUE(relayToSnmpd(relay, client, 1));
        SnmpMsg got = answer(id);
        ASSERT_TRUE(got.has_result()) << got.ShortDebugString();
        EXPECT_EQ(got.result().oids_size(), 5);
    }
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(EngineTest, AnswerSentTwiceIsTakenOnce) {
    // A device (or the network) that repeats its answer: the repeat waits on
    // the socket while the next request goes out, and must neither answer
    // that one nor answer its own request again.
    BlackHole relay;
    SnmpTarget relayed = communityTarget(0, "public", SnmpTarget::SNMP_VER_2C);
    *relayed.mutable_host() = snmpdDevice(0, relay.port());
    BlackHole client;
    for (int id : {1, 2, 3, 4}) {
        SCOPED_TRACE(id);
        // Each request asks a different number of bindings, so that an
        // answer meant for another request shows.
        SnmpRequest bulk = request(SnmpRequest::GET_BULK, relayed, {kSystem}, id + 1);
        setTimeout(bulk, 5000, 0);
        ASSERT_EQ(send(bulk, id), "");
        ASSERT_TRUE(relayToSnmpd(relay, client, 2));
        SnmpMsg got = answer(id);
        ASSERT_TRUE(got.has_result()) << got.ShortDebugString();
        EXPECT_EQ(got.result().oids_size(), id + 1);
        // The previous answer's repeat was on the socket before this answer.
        EXPECT_EQ(m_inbox->count(snmpAnswerFor(id - 1)), 0u);
    }
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(EngineTest, CancelledRequesterGetsNothing) {
    BlackHole hole;
    SnmpTarget dead = communityTarget(0, "public", SnmpTarget::SNMP_VER_2C);
    *dead.mutable_host() = snmpdDevice(0, hole.port());
    SnmpRequest slow = request(SnmpRequest::GET, dead, {kSysDescr});
    setTimeout(slow, 100, 0);
    ASSERT_EQ(send(slow, 1), "");
    ActorRef requester = m_requester;
    onHost<bool>([requester](NetSnmpEngine& engine) {
        engine.cancelRequester(requester);
        return true;
    });
    // A later request of another kind is answered; the cancelled one never is.
    SnmpRequest after = slow;
    setTimeout(after, 300, 0);
    ASSERT_EQ(send(after, 2), "");
    EXPECT_TRUE(answer(2).has_no_result());
    EXPECT_EQ(m_inbox->count(snmpAnswerFor(1)), 0u);
    EXPECT_EQ(outstanding(), 0u);
}

TEST_F(EngineTest, UserKeysAreDerivedOnce) {
    const SnmpdPeer::User& user = SnmpdPeer::users()[9];
    ASSERT_TRUE(ask(request(SnmpRequest::GET, userTarget(user, 0), {kSysDescr}), 1).has_result());
    uint64_t before = NetSnmpEngine::keyDerivations();
    for (int id = 2; id < 6; ++id) ASSERT_TRUE(ask(request(SnmpRequest::GET, userTarget(user, id % 2), {kSysDescr}), id).has_result());
    EXPECT_EQ(NetSnmpEngine::keyDerivations(), before);
}

TEST_F(EngineTest, ResetTargetRecoversAfterANewEngineId) {
    const SnmpdPeer::User& user = SnmpdPeer::users()[8];
    ASSERT_TRUE(ask(request(SnmpRequest::GET, userTarget(user, 0), {kSysDescr}), 1).has_result());
    g_snmpd->stop();
    g_snmpd->start("kesto-test-2");
    SnmpRequest again = request(SnmpRequest::GET, userTarget(user, 0), {kSysDescr});
    setTimeout(again, 500, 0);
    SnmpMsg stale = ask(again, 2);
    EXPECT_FALSE(stale.has_result()) << stale.ShortDebugString();
    SnmpResetTarget reset;
    *reset.mutable_host() = snmpdDevice(0);
    onHost<bool>([reset](NetSnmpEngine& engine) {
        engine.resetTarget(reset);
        return true;
    });
    // With the default time-out: after the reset the device's engine is
    // discovered and its keys made again, which on a loaded machine can take
    // longer than the short time-out that only keeps the stale attempt brief.
    SnmpMsg fresh = ask(request(SnmpRequest::GET, userTarget(user, 0), {kSysDescr}), 3);
    EXPECT_TRUE(fresh.has_result()) << fresh.ShortDebugString();
    // Unknown devices are ignored.
    *reset.mutable_host() = snmpdDevice(1, 9);
    onHost<bool>([reset](NetSnmpEngine& engine) {
        engine.resetTarget(reset);
        return true;
    });
}
