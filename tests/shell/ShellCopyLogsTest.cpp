// copylogs through the built program: the log folder's archive goes to the
// test cloud's object store over TLS, and the local archive is gone
// afterwards, uploaded or not.

#include "shell/ShellProgram.h"

#include <sstream>

#include <Poco/Zip/ZipArchive.h>

#include "cloudsim/lib/CloudSim.h"

namespace shelltest {
namespace {

const std::string kKeyId = "AKIDSHELLTEST0000001";
const std::string kSecretKey = "shell-test-secret-access-key-000000000000";

class ShellCopyLogs : public ShellProgramTest {
protected:
    void SetUp() override {
        ShellProgramTest::SetUp();
        cloudsim::CloudSimOptions options;
        options.tls = true;
        m_sim = std::make_unique<cloudsim::CloudSim>(options);
        m_sim->setObjectStoreCredential(kKeyId, kSecretKey);
        setRegistryString("s3-log-bucket", m_sim->baseUrl() + "/logs");
        setRegistryString("s3-log-access-key-id", kKeyId);
        setRegistryString("s3-log-secret-access-key", kSecretKey);
        setRegistryString("domain-prefix", "acme");
        setRegistryString("agent-id", "agent-7");
        setRegistryString("proxy-type", "");
    }
    ProgramRun copyLogs() {
        return cmd("copylogs", {{"SSL_CERT_FILE", cloudsim::TestCertificates::shared()->caFile()}});
    }
    bool archiveLeftInWorkFolder() const {
        for (const auto& entry : std::filesystem::directory_iterator(m_work)) {
            if (entry.path().filename().string().rfind("logs-", 0) == 0) return true;
        }
        return false;
    }
    std::unique_ptr<cloudsim::CloudSim> m_sim;
};

TEST_F(ShellCopyLogs, UploadsTheNonEmptyLogsAndCapturesAndDeletesTheArchive) {
    writeLog("KestoAgent.log", "agent log\n");
    writeLog("KestoAgent.log.1", "older agent log\n");
    writeLog("capture.pcap", "pcap bytes");
    writeLog("Empty.log", "");
    writeLog("notes.txt", "not a log");
    writeLog("trace.etl.bak", "not a capture");
    std::filesystem::create_directories(m_logDir + "/old.log");
    const ProgramRun run = copyLogs();
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"\tKestoAgent.log\n", "\tKestoAgent.log.1\n", "\tcapture.pcap\n"}) {
        EXPECT_NE(run.err.find(name), std::string::npos) << name << run.err;
    }
    EXPECT_EQ(run.err.find("\tEmpty.log"), std::string::npos);
    const std::vector<cloudsim::StoredObject> objects = m_sim->storedObjects();
    ASSERT_EQ(objects.size(), 1u) << run.err;
    EXPECT_TRUE(objects[0].signatureValid);
    const std::size_t at = run.err.find("logs uploaded as " + m_sim->baseUrl() + "/logs/acme/agent-7/");
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(".zip\n", at), std::string::npos);
    std::istringstream body(objects[0].body);
    Poco::Zip::ZipArchive archive(body);
    std::vector<std::string> names;
    for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) names.push_back(it->first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KestoAgent.log", "KestoAgent.log.1", "capture.pcap"}));
    EXPECT_FALSE(archiveLeftInWorkFolder());
}

TEST_F(ShellCopyLogs, AnEmptyFolderStillUploadsAnArchive) {
    const ProgramRun run = copyLogs();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("logs uploaded as "), std::string::npos) << run.err;
    ASSERT_EQ(m_sim->storedObjects().size(), 1u);
    EXPECT_FALSE(archiveLeftInWorkFolder());
}

TEST_F(ShellCopyLogs, ARefusedUploadSaysSoAndDeletesTheArchive) {
    writeLog("KestoAgent.log", "agent log\n");
    m_sim->setObjectStoreStatus(500);
    const ProgramRun run = copyLogs();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kesto> copylogs\n\tKestoAgent.log\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("failed with code 500\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nlog upload failed\nkesto> exit\n"), std::string::npos) << run.err;
    EXPECT_FALSE(archiveLeftInWorkFolder());
}

}  // namespace
}  // namespace shelltest
