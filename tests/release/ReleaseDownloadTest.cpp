// Whole upgrade attempts of the real release manager against a loopback
// HTTPS release server: download through the HTTP manager, verification
// with keys made by openssl at test time (given through the local settings,
// never built in), the reserve cut, unpacking, the link switch and the purge;
// and every way an attempt must fail, leaving the running release linked
// and no temporary folder behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "agentlib/release/ReleaseKeys.h"
#include "net/SessionTestSupport.h"
#include "release/ReleaseManagerFakes.h"
#include "release/ReleaseTestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kNewRelease = "#!/bin/sh\necho 2.0\n";

class ReleaseDownloadTest : public SessionTest {
public:
    // The failure table's set-ups reach these.
    using ActorTest::setKey;

protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The release server's certificate comes from the test CA.
        ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext());
        registerProxyServiceProps();
        setLogLevel(7);
        m_install = (m_folder.path() / "install").string();
        fs::create_directories(m_install + "/KestoService-1.0");
        TempFolder::write(m_install + "/KestoService-1.0/KestoService", "#!/bin/sh\necho 1.0\n");
        createSymlink(m_install + "/KestoService-1.0/KestoService", link());
        setKey("install-dir", m_install);
        setKey("build-version", "1.0");
        setKey("ReleaseManager.upgrade-tries", "1");
        setKey("ReleaseManager.unzip-path", "");
        setKey("DiskReserve.max-bytes", "1048576");
        setKey("DiskReserve.margin-bytes", "4096");
        setKey("HealthMonitor.health-report-period-ms", "600000");
        m_keys = {{"ReleaseManager.pubkey", TestKeys::shared().publicPem("current")},
                  {"ReleaseManager.pubkey-prev", TestKeys::shared().publicPem("previous")}};
        ReleaseKeys::setLocalSettingSource([keys = m_keys](const std::string& name) {
            auto found = keys.find(name);
            return found == keys.end() ? std::string() : found->second;
        });
        m_requester = inboxActor("Requester", m_answers);
        m_manager = spawn(RecordingReleaseManager::props(m_record, RecordingReleaseManager::Attempts::Real),
                          "ReleaseManager");
        // The first check has grown the reserve before any attempt cuts it.
        ASSERT_TRUE(m_record->events.waitFor("reserve checked"));
        ASSERT_EQ(m_logger->countContaining("Disk reserve resized: 1048576/1048576 bytes"), 1u);
        m_before = entries();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : m_logger->lines()) std::cerr << line.substr(0, 300) << "\n";
            for (const std::string& path : m_server.paths()) std::cerr << "served " << path << "\n";
        }
        stopAndWait(m_manager);
        m_manager.reset();
        m_requester.reset();
        ReleaseKeys::setLocalSettingSource(nullptr);
        SessionTest::TearDown();
    }

public:
    std::string link() const { return m_install + "/KestoAgentService"; }
    std::string path(const std::string& version) const { return "/releases/" + version + "/" + releaseTarget() + "/KestoService"; }
    void publish(const std::string& version, const std::string& body, const std::string& key = "current") {
        m_server.serve(path(version), {200, body, false});
        m_server.serve(path(version) + ".sig", {200, TestKeys::shared().sign(body, key), false});
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_install)) names.insert(entry.path().filename().string());
        return names;
    }

    // A demanded upgrade with one try: true when it installed (exit 41),
    // false when the manager gave up.
    bool upgradeTo(const std::string& version, bool withUrl = true) {
        return upgradeFrom(m_server.base(), version, withUrl);
    }
    bool upgradeFrom(const std::string& url, const std::string& version, bool withUrl = true) {
        const size_t exits = m_record->events.count("exit 41");
        m_manager->tell(m_requester,
                        releaseManagerRequest(ReleaseManagerMessage::MUST_UPGRADE, withUrl ? &url : nullptr, &version));
        bool installed = false;
        EXPECT_TRUE(eventually([&] {
            installed = m_record->events.count("exit 41") > exits;
            return installed || m_answers->count(isCant()) > 0;
        }));
        m_answers->clear();
        return installed;
    }
    static std::function<bool(const Message&)> isCant() {
        return [](const Message& m) {
            return m.v1().internal().release_manager().response() == ReleaseManagerMessage::CANT_UPGRADE;
        };
    }
    // The running release is still the linked one, and nothing was left.
    void expectUntouched() {
        EXPECT_EQ(readLink(link()), m_install + "/KestoService-1.0/KestoService");
        EXPECT_EQ(entries(), m_before);
    }

    TempFolder m_folder;
    std::string m_install;
    std::map<std::string, std::string> m_keys;
    ReleaseServer m_server;
    std::shared_ptr<ManagerRecord> m_record = std::make_shared<ManagerRecord>();
    std::shared_ptr<Inbox> m_answers = std::make_shared<Inbox>();
    ActorRef m_requester;
    ActorRef m_manager;
    std::set<std::string> m_before;
};

TEST_F(ReleaseDownloadTest, APlainReleaseIsVerifiedInstalledLinkedAndRestartedInto) {
    fs::create_directories(m_install + "/KestoService-2025.01-7");
    fs::create_directories(m_install + "/KestoService-notarelease");
    publish("2.0", kNewRelease);
    ASSERT_TRUE(upgradeTo("2.0"));

    const std::string binary = m_install + "/KestoService-2.0/KestoService";
    EXPECT_EQ(readLink(link()), binary);
    EXPECT_EQ(TempFolder::read(binary), kNewRelease);
    struct stat info {};
    ASSERT_EQ(::stat(binary.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(readLink(link() + ".old"), m_install + "/KestoService-1.0/KestoService");
    // The old dated release went; what follows no release pattern stays.
    EXPECT_EQ(entries(), (std::set<std::string>{"KestoAgentService", "KestoAgentService.old", "KestoAgentService-reserve.txt",
                                                "KestoService-1.0", "KestoService-2.0", "KestoService-notarelease"}));
    EXPECT_EQ(fs::file_size(m_install + "/KestoAgentService-reserve.txt"), 1048576u - kNewRelease.size() - 4096u);
    EXPECT_EQ(m_logger->countContaining("6 Disk reserve shrunk: "), 1u);
    EXPECT_EQ(m_logger->countContaining("6 requesting upgrade from " + m_server.base() + "/2.0/"), 1u);
    EXPECT_EQ(m_logger->countContaining("6 upgrade complete -- restarting"), 1u);
    EXPECT_EQ(m_logger->countContaining("Falling back to previous public key"), 0u);
    // The signature is kept with the binary for a later request of the same version.
    EXPECT_TRUE(fs::exists(binary + ".sig"));
}

TEST_F(ReleaseDownloadTest, AZipReleaseIsUnpackedAndItsBinaryUnderTheUnzipPathLinked) {
    setKey("ReleaseManager.unzip-path", "bin/");
    publish("2.0", makeZip({{"bin/KestoService", kNewRelease, 0}, {"bin/lib/helper.txt", "help", 0}}));
    ASSERT_TRUE(upgradeTo("2.0"));
    const std::string binary = m_install + "/KestoService-2.0/bin/KestoService";
    EXPECT_EQ(readLink(link()), binary);
    EXPECT_EQ(TempFolder::read(binary), kNewRelease);
    EXPECT_EQ(TempFolder::read(m_install + "/KestoService-2.0/bin/lib/helper.txt"), "help");
    EXPECT_EQ(fs::status(binary).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(ReleaseDownloadTest, ASignatureByThePreviousKeyVerifiesAfterItsLogLine) {
    publish("2.0", kNewRelease, "previous");
    ASSERT_TRUE(upgradeTo("2.0"));
    EXPECT_EQ(m_logger->countContaining("6 Falling back to previous public key"), 1u);
}

TEST_F(ReleaseDownloadTest, FailedAttemptsLeaveTheRunningReleaseAndNothingBehind) {
    struct Case {
        std::string name;
        std::function<void(ReleaseDownloadTest&)> setUp;
        std::string failure;
        bool withUrl = true;
    };
    const std::string big(4 * 1024 * 1024, '\0');
    const std::vector<Case> cases = {
        {"signature missing",
         [](ReleaseDownloadTest& t) {
             t.publish("2.0", kNewRelease);
             t.m_server.serve(t.path("2.0") + ".sig", {404, "", false});
         },
         "signature download failed with code 404"},
        {"both missing", [](ReleaseDownloadTest&) {}, "executable download failed with code 404"},
        {"wrong key", [](ReleaseDownloadTest& t) { t.publish("2.0", kNewRelease, "stranger"); },
         "signature verification failed for downloaded executable"},
        {"one flipped byte",
         [](ReleaseDownloadTest& t) {
             t.publish("2.0", kNewRelease);
             std::string changed = kNewRelease;
             changed[3] ^= 1;
             t.m_server.serve(t.path("2.0"), {200, changed, false});
         },
         "signature verification failed for downloaded executable"},
        {"signature cut short",
         [](ReleaseDownloadTest& t) {
             t.publish("2.0", kNewRelease);
             t.m_server.serve(t.path("2.0") + ".sig",
                              {200, TestKeys::shared().sign(kNewRelease, "current").substr(0, 100), false});
         },
         "signature verification failed for downloaded executable"},
        {"empty signature",
         [](ReleaseDownloadTest& t) {
             t.publish("2.0", kNewRelease);
             t.m_server.serve(t.path("2.0") + ".sig", {200, "", false});
         },
         "signature verification failed for downloaded executable"},
        {"entry leaving the folder",
         [](ReleaseDownloadTest& t) {
             t.setKey("ReleaseManager.unzip-path", "bin");
             t.publish("2.0", makeZip({{"bin/KestoService", kNewRelease, 0}, {"../evil", "x", 0}}));
         },
         "decompression failure: "},
        {"absolute entry",
         [](ReleaseDownloadTest& t) {
             t.setKey("ReleaseManager.unzip-path", "bin");
             t.publish("2.0", makeZip({{"bin/KestoService", kNewRelease, 0}, {"/tmp/kesto-evil", "x", 0}}));
         },
         "decompression failure: "},
        {"symbolic link entry",
         [](ReleaseDownloadTest& t) {
             t.setKey("ReleaseManager.unzip-path", "bin");
             t.publish("2.0", makeZip({{"bin/KestoService", "/etc/passwd", 0120777}}));
         },
         "decompression failure: symbolic link entry bin/KestoService"},
        {"zip bomb",
         [big](ReleaseDownloadTest& t) {
             t.setKey("ReleaseManager.unzip-path", "bin");
             t.setKey("ReleaseManager.max-unpacked-bytes", "1048576");
             t.publish("2.0", makeZip({{"bin/KestoService", big, 0}}));
         },
         "decompression failure: release unpacks to more than 1048576 bytes"},
        {"damaged archive",
         [](ReleaseDownloadTest& t) {
             t.setKey("ReleaseManager.unzip-path", "bin");
             t.publish("2.0", "PK\x03\x04 this is no archive");
         },
         "decompression failure: "},
        {"body over the download cap",
         [](ReleaseDownloadTest& t) {
             t.setKey("HttpService.max-response-bytes", "100000");
             t.publish("2.0", std::string(200000, 'x'));
         },
         "no response"},
        {"server stalls past the ask time-out",
         [](ReleaseDownloadTest& t) {
             t.setKey("ReleaseManager.download-timeout-ms", "300");
             t.publish("2.0", kNewRelease);
             t.m_server.serve(t.path("2.0"), {200, "", true});
         },
         "promise timed out after 300 ms"},
        {"version naming another folder", [](ReleaseDownloadTest&) {}, "invalid version \"../..\""},
        {"no base URL", [](ReleaseDownloadTest&) {}, "no release base URL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setKey("ReleaseManager.unzip-path", "");
        setKey("ReleaseManager.max-unpacked-bytes", "1073741824");
        setKey("HttpService.max-response-bytes", "268435456");
        setKey("ReleaseManager.download-timeout-ms", "418000");
        c.setUp(*this);
        const std::string version = c.name == "version naming another folder" ? "../.." : "2.0";
        const size_t failures = m_logger->countContaining("4 upgrade failed: " + c.failure);
        EXPECT_FALSE(upgradeTo(version, c.withUrl));
        EXPECT_EQ(m_logger->countContaining("4 upgrade failed: " + c.failure), failures + 1) << m_logger->lines().back();
        expectUntouched();
        EXPECT_FALSE(fs::exists(m_folder.path() / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/kesto-evil"));
        m_server.serve(path("2.0"), {404, "", false});
        m_server.serve(path("2.0") + ".sig", {404, "", false});
    }
}

// The signature says nothing of the version: a server on the path that the
// collector cannot verify could serve an older signed release under the
// version asked for. Such a server is never asked for anything.
TEST_F(ReleaseDownloadTest, AReleaseServerWithAnUntrustedCertificateIsNeverAsked) {
    ReleaseServer impostor(ReleaseServer::Certificate::Untrusted);
    impostor.serve(path("2.0"), {200, kNewRelease, false});
    impostor.serve(path("2.0") + ".sig", {200, TestKeys::shared().sign(kNewRelease, "current"), false});
    EXPECT_FALSE(upgradeFrom(impostor.base(), "2.0"));
    EXPECT_TRUE(impostor.paths().empty());
    expectUntouched();
    EXPECT_EQ(m_logger->countContaining("4 upgrade failed: "), 1u);
}

TEST_F(ReleaseDownloadTest, AnInstalledReleaseIsLinkedAgainOnlyWhileItsSignatureVerifies) {
    publish("2.0", kNewRelease);
    ASSERT_TRUE(upgradeTo("2.0"));
    const size_t downloads = m_server.paths().size();
    // Back to the old release, as after a restart that failed.
    removeFile(link());
    createSymlink(m_install + "/KestoService-1.0/KestoService", link());

    ASSERT_TRUE(upgradeTo("2.0"));
    EXPECT_EQ(m_server.paths().size(), downloads);
    EXPECT_EQ(m_logger->countContaining("6 requested upgrade to 2.0, which is already installed"), 1u);
    EXPECT_EQ(readLink(link()), m_install + "/KestoService-2.0/KestoService");

    // Someone changed the installed binary: it is downloaded again.
    TempFolder::write(m_install + "/KestoService-2.0/KestoService", "#!/bin/sh\necho owned\n");
    ASSERT_TRUE(upgradeTo("2.0"));
    EXPECT_EQ(m_server.paths().size(), downloads + 2);
    EXPECT_EQ(m_logger->countContaining("has no signature that verifies; downloading it again"), 1u);
    EXPECT_EQ(TempFolder::read(m_install + "/KestoService-2.0/KestoService"), kNewRelease);
}

TEST_F(ReleaseDownloadTest, TheRunningVersionSucceedsAtOnceWithoutADownload) {
    ASSERT_TRUE(upgradeTo("1.0"));
    EXPECT_TRUE(m_server.paths().empty());
    expectUntouched();
}

TEST_F(ReleaseDownloadTest, ReleaseFileModeNamesTheNewVersion) {
    setKey("ReleaseManager.use-symlinks", "0");
    TempFolder::write(m_install + "/KestoAgentService-release.conf", "build-version = 1.0\nother = kept\n");
    publish("2.0", kNewRelease);
    ASSERT_TRUE(upgradeTo("2.0"));
    const std::string conf = TempFolder::read(m_install + "/KestoAgentService-release.conf");
    EXPECT_NE(conf.find("build-version = 2.0"), std::string::npos) << conf;
    EXPECT_NE(conf.find("other = kept"), std::string::npos) << conf;
    EXPECT_EQ(readLink(link()), m_install + "/KestoService-1.0/KestoService");
}

}  // namespace
