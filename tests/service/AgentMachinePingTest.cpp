// The machine diagnostics against a loopback HTTPS tenant that records the
// POSTs, scripts redirects and answers, and stores crash uploads.

#include "actor/ActorTestSupport.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/net/NetworkSecurity.h"
#include "cloudsim/lib/SignedTokenCheck.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentMachinePing.h"
#include "net/SilentPeer.h"
#include "service/ScriptedHttpServer.h"
#include "WallClock.h"
#include "FileText.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kPingPath = "/agents/ping/agent-1.json";

class MachinePingTest : public ActorTest {
public:
    void SetUp() override {
        ActorTest::SetUp();
        initNetworkSecurity();
        ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext());
        setLogLevel(6);
        m_logDir = m_registry.folder() + "/logs";
        m_install = m_registry.folder() + "/install";
        fs::create_directories(m_logDir);
        fs::create_directories(m_install);
        m_keys = {{"tenant-url", m_server.base()},
                  {"tenant-secret", "the-secret"},
                  {"agent-id", "agent-1"},
                  {"log-dir", m_logDir},
                  {"install-dir", m_install},
                  {"extra-config-path", m_logDir + "/extra.conf"},
                  {"bootUUID", "0f9d1e2c-1111-2222-3333-444455556666"},
                  {"build-version", "5.0"},
                  {"max-uri-redirects", "20"},
                  {"agent-machine-ping-interval", "900000"},
                  {"WindowsService.crash-upload-interval", "86400000"},
                  {"WindowsService.machine-ping-http-timeout-ms", "5000"},
                  {"s3-log-bucket", ""}};
        for (const auto& [key, value] : m_keys) setKey(key, value);
        std::ofstream(m_logDir + "/KestoWatchdog.log") << "watchdog line\n";
        std::ofstream(m_logDir + "/extra.conf") << "old = 1\n";
    }

    std::vector<RecordedRequest> posts() {
        std::vector<RecordedRequest> out;
        for (const auto& request : m_server.requests()) {
            if (request.method == "POST") out.push_back(request);
        }
        return out;
    }
    std::string extraConf() { return readFileText(m_logDir + "/extra.conf"); }
    size_t lines(const std::string& part) { return m_logger->countContaining(part); }

    // A configuration of the keys above without one of them.
    void configurationWithout(const std::string& missing) {
        auto layer = std::make_shared<StorageVolatile>();
        for (const auto& [key, value] : m_keys) {
            if (key != missing) layer->set(key, value);
        }
        Config::global().reset();
        Config::global().addStorage(layer);
    }

    std::map<std::string, std::string> m_keys;
    TestRegistryRoot m_registry;
    ScriptedHttpServer m_server;
    std::string m_logDir;
    std::string m_install;
};

TEST_F(MachinePingTest, PostsTheSortedDocumentWithHeadersAndAFreshToken) {
    m_server.answer(kPingPath, 200, "a = 1\n");
    AgentMachinePing ping;
    ping.ping();
    ping.ping();
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    const RecordedRequest& first = sent[0];
    EXPECT_EQ(first.path, kPingPath);
    EXPECT_TRUE(first.chunked);
    EXPECT_EQ(first.headers.at("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(first.headers.at("Accept"), "text/json");
    EXPECT_FALSE(first.headers.at("User-agent").empty());

    std::string tokens[2];
    for (int i = 0; i < 2; ++i) {
        std::string password;
        ASSERT_TRUE(cloudsim::basicCredentials(sent[static_cast<std::size_t>(i)].headers.at("Authorization"),
                                               tokens[i], password));
        EXPECT_EQ(password, "");
        const auto check = cloudsim::checkSignedToken(tokens[i], "the-secret", wallClockMillis(), 60000);
        EXPECT_TRUE(check.valid) << check.problem;
    }
    EXPECT_NE(tokens[0], tokens[1]);

    // Sorted keys, one-space indent, first and last member as documented.
    const std::string& body = first.body;
    EXPECT_EQ(body.rfind("{\n \"agent_bits\": ", 0), 0u) << body.substr(0, 40);
    const auto keys = {"agent_bits", "agent_flowdex", "agent_gc", "agent_syslog", "application",
                       "boot_log",   "boot_uuid",     "df_output", "version",     "virt_output", "watchdog"};
    std::size_t at = 0;
    for (const char* key : keys) {
        const auto found = body.find(std::string("\n \"") + key + "\"", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    Poco::JSON::Parser parser;
    const auto doc = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(doc->getValue<int>("agent_bits"), buildArch() == "i686" ? 33 : 65);
    EXPECT_EQ(doc->getValue<std::string>("boot_uuid"), "0f9d1e2c-1111-2222-3333-444455556666");
    EXPECT_EQ(doc->getValue<std::string>("version"), "5.0");
    EXPECT_EQ(doc->getArray("watchdog")->getElement<std::string>(0), "watchdog line");
    const auto machine = doc->getArray("virt_output");
    EXPECT_EQ(machine->getElement<std::string>(0).rfind("Performance counters since ", 0), 0u);
    bool proxyLine = false;
    bool lookupLine = false;
    for (std::size_t i = 0; i < machine->size(); ++i) {
        const auto line = machine->getElement<std::string>(static_cast<unsigned>(i));
        proxyLine = proxyLine || line == "  No proxy configured.";
        // A tenant given by address asks no name server.
        lookupLine = lookupLine || line == "getaddrinfo 127.0.0.1";
    }
    EXPECT_TRUE(proxyLine);
    EXPECT_TRUE(lookupLine);
    EXPECT_EQ(body.find("the-secret"), std::string::npos);
    EXPECT_EQ(extraConf(), "a = 1\n");
}

TEST_F(MachinePingTest, AnswersDecideWhatIsInstalled) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expectConf;  // what extra.conf holds afterwards
        const char* warning;     // "" for none
    };
    const std::vector<Case> cases = {
        {"SettingsInstalled", 200, "# remote\nHealthMonitor.enable = 1\n\nlog-level = 6\n",
         "# remote\nHealthMonitor.enable = 1\n\nlog-level = 6\n", ""},
        {"EmptyInstalled", 200, "", "", ""},
        {"NotFoundKeeps", 404, "x = 1\n", "old = 1\n", "4 AgentMachinePing failed with http code 404"},
        {"FoundWithBodyKeeps", 302, "x = 1\n", "old = 1\n", "4 AgentMachinePing answer not installed: http code 302"},
        {"NotSettingsKeeps", 200, "<html>hello</html>\n", "old = 1\n", "answer not installed: line 1 is not a setting"},
        {"ProtectedKeyKeeps", 200, "a = 1\nReleaseManager.pubkey = x\n", "old = 1\n",
         "sets the protected key ReleaseManager.pubkey"},
        {"InstallDirKeeps", 200, "install-dir = /tmp/elsewhere\n", "old = 1\n", "sets the protected key install-dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(m_logDir + "/extra.conf") << "old = 1\n";
        m_server.answer(kPingPath, c.status, c.body);
        const size_t before = *c.warning ? lines(c.warning) : 0;
        AgentMachinePing ping;
        ping.ping();
        EXPECT_EQ(extraConf(), c.expectConf);
        if (*c.warning) {
            EXPECT_EQ(lines(c.warning), before + 1);
        }
        struct stat st {};
        ASSERT_EQ(::stat((m_logDir + "/extra.conf").c_str(), &st), 0);
        if (std::string(c.name).find("Installed") != std::string::npos) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_FALSE(fs::exists(m_logDir + "/new.conf"));
    }
}

TEST_F(MachinePingTest, RedirectsWithinTheTenantAreFollowedWithTheSameBodyAndANewToken) {
    m_server.route(kPingPath, [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        response.set("Location", "/agents/ping/moved.json");
        response.setStatus(Poco::Net::HTTPResponse::HTTP_SEE_OTHER);
        response.send();
    });
    m_server.route("/agents/ping/moved.json", [this](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        response.set("Location", m_server.base() + "/agents/ping/final.json");
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(308));
        response.send();
    });
    m_server.answer("/agents/ping/final.json", 200, "b = 2\n");
    AgentMachinePing ping;
    ping.ping();
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].path, "/agents/ping/moved.json");
    EXPECT_EQ(sent[2].path, "/agents/ping/final.json");
    EXPECT_EQ(sent[0].body, sent[2].body);
    EXPECT_NE(sent[0].headers.at("Authorization"), sent[2].headers.at("Authorization"));
    EXPECT_EQ(extraConf(), "b = 2\n");
}

TEST_F(MachinePingTest, RedirectLoopEndsAfterTheLimit) {
    setKey("max-uri-redirects", "3");
    m_server.route(kPingPath, [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
        response.set("Location", kPingPath);
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(308));
        response.send();
    });
    AgentMachinePing ping;
    ping.ping();
    EXPECT_EQ(posts().size(), 4u);
    EXPECT_EQ(lines("4 AgentMachinePing failed: Too many URI redirects " + m_server.base() + kPingPath), 1u);
    EXPECT_EQ(extraConf(), "old = 1\n");
}

TEST_F(MachinePingTest, RedirectsOutOfTheTenantAreRefused) {
    for (const std::string& location :
         {"http://127.0.0.1:" + std::to_string(m_server.port()) + "/agents/ping/plain.json",
          "https://localhost:" + std::to_string(m_server.port()) + "/agents/ping/other-host.json",
          std::string("ftp://127.0.0.1/x")}) {
        SCOPED_TRACE(location);
        m_server.route(kPingPath, [location](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            response.set("Location", location);
            response.setStatus(Poco::Net::HTTPResponse::HTTP_SEE_OTHER);
            response.send();
        });
        const size_t before = posts().size();
        const size_t refused = lines("4 AgentMachinePing failed: redirect refused to ");
        AgentMachinePing ping;
        ping.ping();
        EXPECT_EQ(posts().size(), before + 1);
        EXPECT_EQ(lines("4 AgentMachinePing failed: redirect refused to "), refused + 1);
        EXPECT_EQ(extraConf(), "old = 1\n");
    }
}

TEST(MachinePingRedirects, TenantDomainRule) {
    const Poco::URI tenant("https://abc.kesto.example/");
    const Poco::URI from("https://abc.kesto.example/agents/ping/a.json");
    struct Case {
        const char* to;
        bool allowed;
    };
    for (const Case& c : {Case{"https://abc.kesto.example/x", true}, Case{"https://eu1.kesto.example/x", true},
                          Case{"https://kesto.example.evil.org/x", false}, Case{"https://evilkesto.example/x", false},
                          Case{"http://abc.kesto.example/x", false}, Case{"https://other.org/x", false}}) {
        EXPECT_EQ(AgentMachinePing::redirectAllowed(from, Poco::URI(c.to), tenant), c.allowed) << c.to;
    }
}

TEST_F(MachinePingTest, MissingIdentityGivesOneWarningAndNoRequest) {
    for (const char* key : {"agent-id", "bootUUID", "tenant-secret"}) {
        SCOPED_TRACE(key);
        configurationWithout(key);
        const size_t before = lines("4 AgentMachinePing failed: ");
        AgentMachinePing ping;
        ping.ping();
        EXPECT_EQ(lines("4 AgentMachinePing failed: "), before + 1);
        EXPECT_TRUE(posts().empty());
    }
}

TEST_F(MachinePingTest, HungTenantEndsThePingWithAWarning) {
    setKey("WindowsService.machine-ping-http-timeout-ms", "300");
    m_server.hang(kPingPath);
    AgentMachinePing ping;
    ping.ping();
    EXPECT_EQ(lines("4 AgentMachinePing failed: "), 1u);
    EXPECT_EQ(extraConf(), "old = 1\n");
}

TEST_F(MachinePingTest, OneCrashFilePerIntervalAndFailedUploadsRetried) {
    setKey("s3-log-bucket", m_server.base() + "/bucket");
    setKey("s3-log-access-key-id", "AKIDEXAMPLEAKIDEXAMP");
    setKey("s3-log-secret-access-key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    m_server.answer(kPingPath, 200, "");
    for (const char* name : {"core", "core.1234", "score", "CORE", "core-dump"}) {
        std::ofstream(m_logDir + "/" + name) << "dump " << name;
    }
    ASSERT_EQ(::symlink("/etc/hostname", (m_logDir + "/core.77").c_str()), 0);
    auto crashFiles = [this] {
        int n = 0;
        for (const char* name : {"core", "core.1234"}) n += fs::exists(m_logDir + "/" + name) ? 1 : 0;
        return n;
    };
    auto uploads = [this] {
        int n = 0;
        for (const auto& request : m_server.requests()) n += request.method == "PUT" ? 1 : 0;
        return n;
    };

    // The time of the last upload outlives the actor (and this test); an
    // interval of 0 makes the first pings look whatever came before.
    setKey("WindowsService.crash-upload-interval", "0");
    m_server.answer("/bucket/*", 500, "no");
    AgentMachinePing ping;
    ping.ping();
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(crashFiles(), 2);
    EXPECT_EQ(lines("6 failed to upload dump file core"), 1u);

    m_server.answer("/bucket/*", 200, "");
    ping.ping();
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(crashFiles(), 1);
    EXPECT_EQ(lines("6 processed dump file " + m_server.base() + "/bucket/"), 1u);

    // The second waits a full interval.
    setKey("WindowsService.crash-upload-interval", "86400000");
    ping.ping();
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(crashFiles(), 1);
    for (const auto& request : m_server.requests()) {
        if (request.method == "PUT") {
            EXPECT_EQ(request.path.find("core.77"), std::string::npos);
        }
    }
    EXPECT_TRUE(fs::exists(m_logDir + "/score"));
    EXPECT_TRUE(fs::exists(m_logDir + "/CORE"));
}

TEST(MachinePingTiming, FirstDelayAndIntervalFloor) {
    EXPECT_EQ(AgentMachinePing::firstDelay(900000, 0), 90000);
    EXPECT_EQ(AgentMachinePing::firstDelay(900000, 449999), 539999);
    EXPECT_EQ(AgentMachinePing::firstDelay(900000, 450000), 90000);
    EXPECT_EQ(AgentMachinePing::firstDelay(1, 12345), 0);
    EXPECT_EQ(AgentMachinePing::firstDelay(0, 12345), 0);
}

TEST_F(MachinePingTest, TinyIntervalsAreRaisedToAMinute) {
    for (const char* value : {"0", "1", "-5", "59999"}) {
        setKey("agent-machine-ping-interval", value);
        EXPECT_EQ(AgentMachinePing::configuredInterval(), 60000) << value;
    }
    setKey("agent-machine-ping-interval", "900000");
    EXPECT_EQ(AgentMachinePing::configuredInterval(), 900000);
}

}  // namespace

namespace {

// A tenant that accepts and never answers, not even the TLS hello: the time
// limit holds for the whole exchange, not for each read of the handshake.
TEST_F(MachinePingTest, ASilentTenantMeetsOneDeadlineForTheWholeExchange) {
    SilentPeer tenant;
    setKey("tenant-url", tenant.url("https"));
    setKey("WindowsService.machine-ping-http-timeout-ms", "4000");
    const auto started = std::chrono::steady_clock::now();
    AgentMachinePing ping;
    ping.ping();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(tenant.waitUntilSpokenTo());
    EXPECT_EQ(lines("4 AgentMachinePing failed: Timeout: machine ping"), 1u);
    // Short of a second read's wait (a wait per read took three limits).
    EXPECT_LT(took, std::chrono::milliseconds(8000));
}

}  // namespace
