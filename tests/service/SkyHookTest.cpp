// The recovery script against a loopback HTTPS server that publishes the
// script and its signature (made by the openssl tool with the test key).

#include "BuildPaths.h"
#include "actor/ActorTestSupport.h"
#include "agentlib/net/NetworkSecurity.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"
#include "service/ScriptRun.h"
#include "service/ScriptedHttpServer.h"
#include "service/SkyHook.h"
#include "service/TestSigning.h"
#include "FileText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kScriptPath = "/recovery/WindowsService-5.0";
const std::string kSignaturePath = kScriptPath + ".sig";

class SkyHookTest : public ActorTest {
public:
    void SetUp() override {
        ActorTest::SetUp();
        initNetworkSecurity();
        ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext());
        setLogLevel(8);
        m_install = m_registry.folder() + "/install";
        fs::create_directories(m_install);
        setKey("install-dir", m_install);
        setKey("build-version", "5.0");
        setKey("WindowsService.sky-hook-prefix", m_server.base() + "/recovery/WindowsService-");
        setKey("WindowsService.sky-hook-script-file", "transferfile.sh");
        setKey("WindowsService.sky-hook-poll-interval", "600000");
    }

    // Publishes a script with a signature by the given test key ("" for none).
    void publish(const std::string& script, const std::string& key = "pubkey") {
        const std::string staged = m_registry.folder() + "/published";
        { std::ofstream(staged, std::ios::binary) << script; }
        m_server.answer(kScriptPath, 200, script);
        if (key.empty()) {
            m_server.answer(kSignaturePath, 404, "");
            return;
        }
        ASSERT_TRUE(signFileWithTestKey(staged, key));
        m_server.answer(kSignaturePath, 200, readFileText(staged + ".sig"));
    }

    std::string stored() const { return m_install + "/transferfile.sh"; }
    int runs() const {
        std::ifstream in(m_install + "/marker");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // One poll as the timer runs it, warnings caught.
    void pollOnce() {
        SkyHook hook(0);
        try {
            hook.poll();
        } catch (const std::exception& e) {
            m_logger->log(4, std::string("Sky-hook failed: ") + e.what());
        }
    }
    size_t lines(const std::string& part) { return m_logger->countContaining(part); }
    int signatureRequests() {
        int n = 0;
        for (const auto& path : m_server.paths()) n += path == kSignaturePath ? 1 : 0;
        return n;
    }

    TestRegistryRoot m_registry;
    ScriptedHttpServer m_server;
    std::string m_install;
};

constexpr const char* kScript = "echo ran >> marker\necho from the script\n";

TEST_F(SkyHookTest, NewSignedScriptRunsOnceInTheInstallFolder) {
    publish(kScript);
    pollOnce();
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(readFileText(stored()), kScript);
    EXPECT_EQ(lines("6 new sky-hook script, executing"), 1u);
    EXPECT_EQ(lines("6 sky-hook output: from the script"), 1u);
    EXPECT_EQ(lines("6 Requesting sky-hook signature from " + m_server.base() + kSignaturePath), 1u);
    EXPECT_EQ(lines("7 Requesting sky-hook from " + m_server.base() + kScriptPath), 1u);
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].headers.at("User-Agent").empty());

    // Unchanged: neither the signature is fetched nor the script run again.
    pollOnce();
    pollOnce();
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(signatureRequests(), 1);
    EXPECT_EQ(lines("7 no change to sky-hook script, no action taken"), 2u);

    // A changed script runs once more.
    publish(std::string(kScript) + "echo second\n");
    pollOnce();
    EXPECT_EQ(runs(), 2);
}

TEST_F(SkyHookTest, ScriptRunsWithShFromTheInstallFolder) {
    publish("pwd > where\necho \"$0\" > name\n");
    pollOnce();
    EXPECT_EQ(readFileText(m_install + "/where"), fs::canonical(m_install).string() + "\n");
    EXPECT_EQ(readFileText(m_install + "/name"), "./transferfile.sh\n");
}

TEST_F(SkyHookTest, BadlySignedScriptsAreNeitherStoredNorRun) {
    struct Case {
        const char* name;
        std::function<void(SkyHookTest&)> publishBad;
    };
    const std::vector<Case> cases = {
        {"OtherKey", [](SkyHookTest& t) { t.publish(kScript, "pubkey_prev"); }},
        {"SignatureOfOtherScript",
         [](SkyHookTest& t) {
             t.publish("echo other\n");
             t.m_server.answer(kScriptPath, 200, kScript);
         }},
        {"TruncatedSignature",
         [](SkyHookTest& t) {
             t.publish(kScript);
             const std::string staged = t.m_registry.folder() + "/published.sig";
             t.m_server.answer(kSignaturePath, 200, readFileText(staged).substr(0, 100));
         }},
        {"EmptySignature",
         [](SkyHookTest& t) {
             t.publish(kScript);
             t.m_server.answer(kSignaturePath, 200, "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = lines("3 signature verification failed for sky-hook script");
        const int requestsBefore = signatureRequests();
        c.publishBad(*this);
        pollOnce();
        pollOnce();
        // Checked again at every poll, never stored, never run.
        EXPECT_EQ(lines("3 signature verification failed for sky-hook script"), before + 2);
        EXPECT_EQ(signatureRequests(), requestsBefore + 2);
        EXPECT_FALSE(fs::exists(stored()));
        EXPECT_EQ(runs(), 0);
    }
}

TEST_F(SkyHookTest, LocalKeySettingReplacesTheEmbeddedKey) {
    setRegistryString("WindowsService.sky-hook-pubkey",
                      readFileText(std::string(build_paths::testFixtures()) + "/keys/pubkey_prev.pem"));
    publish(kScript, "pubkey_prev");
    pollOnce();
    EXPECT_EQ(runs(), 1);
    // The same setting from the remotely installed configuration is not read.
    deleteRegistryValue("WindowsService.sky-hook-pubkey");
    setKey("WindowsService.sky-hook-pubkey", readFileText(std::string(build_paths::testFixtures()) + "/keys/pubkey_prev.pem"));
    publish("echo ran >> marker\n", "pubkey_prev");
    pollOnce();
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(lines("signature verification failed for sky-hook script"), 1u);
}

TEST_F(SkyHookTest, NotFoundRemovesTheStoredScriptQuietly) {
    struct Case {
        const char* name;
        bool storedBefore;
        int scriptStatus;
        int signatureStatus;
    };
    for (const Case& c : {Case{"ScriptGoneWithStored", true, 404, 200}, Case{"ScriptForbidden", true, 403, 200},
                          Case{"ScriptGoneNothingStored", false, 404, 200},
                          Case{"SignatureGoneOfChangedScript", true, 200, 404}}) {
        SCOPED_TRACE(c.name);
        if (c.storedBefore) {
            std::ofstream(stored()) << "echo older\n";
        }
        m_server.answer(kScriptPath, c.scriptStatus, kScript);
        m_server.answer(kSignaturePath, c.signatureStatus, "");
        const size_t warnings = lines("4 ");
        pollOnce();
        EXPECT_FALSE(fs::exists(stored()));
        EXPECT_EQ(lines("4 "), warnings);
        EXPECT_EQ(runs(), 0);
    }
    const auto all = m_logger->lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "7 No sky-hook file found at " + m_server.base() + kScriptPath), 3);
    EXPECT_EQ(std::count(all.begin(), all.end(), "7 No sky-hook file found at " + m_server.base() + kSignaturePath),
              1);
}

TEST_F(SkyHookTest, EmptyScriptWithNothingStoredIsUnchanged) {
    m_server.answer(kScriptPath, 200, "");
    pollOnce();
    EXPECT_EQ(signatureRequests(), 0);
    EXPECT_EQ(lines("no change to sky-hook script"), 1u);
}

TEST_F(SkyHookTest, BadAnswersEndThePollWithOneWarningAndKeepTheStoredScript) {
    setKey("WindowsService.sky-hook-max-bytes", "1000");
    setKey("WindowsService.sky-hook-http-timeout-ms", "300");
    struct Case {
        const char* name;
        std::function<void(ScriptedHttpServer&)> arrange;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"ServerError", [](ScriptedHttpServer& s) { s.answer(kScriptPath, 500, "oops"); },
         "4 Sky-hook request for "},
        {"Redirect",
         [](ScriptedHttpServer& s) {
             s.route(kScriptPath, [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
                 response.redirect(kScriptPath);
             });
         },
         "4 Sky-hook request for "},
        {"OversizedScript", [](ScriptedHttpServer& s) { s.answer(kScriptPath, 200, std::string(5000, '#')); },
         "4 Sky-hook failed: "},
        {"OversizedChunkedScript",
         [](ScriptedHttpServer& s) {
             s.route(kScriptPath, [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
                 response.setChunkedTransferEncoding(true);
                 std::ostream& out = response.send();
                 for (int i = 0; i < 100; ++i) out << std::string(100, '#');
             });
         },
         "4 Sky-hook failed: "},
        {"OversizedSignature",
         [](ScriptedHttpServer& s) {
             s.answer(kScriptPath, 200, kScript);
             s.answer(kSignaturePath, 200, std::string(5000, 's'));
         },
         "4 Sky-hook failed: "},
        {"HungServer", [](ScriptedHttpServer& s) { s.hang(kScriptPath); }, "4 Sky-hook failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(stored()) << "echo kept\n";
        c.arrange(m_server);
        const size_t before = lines(c.warning);
        pollOnce();
        EXPECT_EQ(lines(c.warning), before + 1);
        EXPECT_EQ(readFileText(stored()), "echo kept\n");
        EXPECT_EQ(runs(), 0);
    }
}

TEST_F(SkyHookTest, ScriptFileNameMustBePlain) {
    publish(kScript);
    for (const char* name : {"../transferfile.sh", "sub/transferfile.sh", "..", ""}) {
        setKey("WindowsService.sky-hook-script-file", name);
        pollOnce();
    }
    EXPECT_EQ(lines("4 Sky-hook failed: WindowsService.sky-hook-script-file must be a plain file name"), 4u);
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_FALSE(fs::exists(m_registry.folder() + "/transferfile.sh"));
}

TEST_F(SkyHookTest, LongRunningScriptIsKilledAtTheTimeLimitWithItsChildren) {
    setKey("WindowsService.sky-hook-run-timeout-ms", "300");
    publish("echo started\n(sleep 60; echo survived >> marker) &\nexec sleep 60\n");
    pollOnce();
    EXPECT_EQ(lines("4 sky-hook script killed after 300 ms"), 1u);
    EXPECT_EQ(lines("6 sky-hook output: started"), 1u);
    EXPECT_EQ(runs(), 0);
}

TEST_F(SkyHookTest, LongOutputIsCutInTheLogLine) {
    setKey("WindowsService.sky-hook-max-output", "1000");
    publish("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done\n"
            "echo done >> marker\n");
    pollOnce();
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(lines("... (output cut at 1000 bytes)"), 1u);
}

TEST(ScriptRun, PlainFileNames) {
    struct Case {
        const char* name;
        bool plain;
    };
    for (const Case& c : {Case{"transferfile.sh", true}, Case{".hidden", true}, Case{"", false}, Case{".", false},
                          Case{"..", false}, Case{"a/b", false}, Case{"/etc/passwd", false}}) {
        EXPECT_EQ(isPlainFileName(c.name), c.plain) << c.name;
    }
}

// The actor itself: its first poll comes after the delay it was made with.
TEST_F(SkyHookTest, ActorPollsAtOnceWithDelayZero) {
    publish(kScript);
    startSystem();
    const ActorRef hook = spawn(SkyHook::props(0), "SkyHook");
    ASSERT_TRUE(eventually([&] { return runs() == 1; }));
    stopAndWait(hook);
}

}  // namespace
