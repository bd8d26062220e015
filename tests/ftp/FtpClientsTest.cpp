// Real FTP clients, each a child of the test, log in as the tenant domain
// and upload through the FTP service's session: Python's ftplib, curl and
// lftp, in passive and active mode. The stand-in agent receives the upload
// under the session id with the file's exact bytes, its names and the
// client's address.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/FtpAgentSupport.h"

namespace {

constexpr int kSession = 42;
const std::string kDomain = "acme.example";

struct ClientRun {
    const char* name;
    const char* program;
    // The command line, given the port, the local file and the remote path.
    std::function<std::vector<std::string>(int, const std::string&, const std::string&)> argv;
};

std::vector<std::string> ftplib(int port, const std::string& file, const std::string& remote, bool passive) {
    const std::string script =
        "import ftplib, sys\n"
        "f = ftplib.FTP()\n"
        "f.connect('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
        "f.login(sys.argv[2], 'vexin')\n"
        "f.set_pasv(sys.argv[5] == 'pasv')\n"
        "with open(sys.argv[3], 'rb') as data:\n"
        "    f.storbinary('STOR ' + sys.argv[4], data)\n"
        "f.quit()\n";
    return {"python3", "-c", script, std::to_string(port), kDomain, file, remote, passive ? "pasv" : "port"};
}

std::vector<std::string> curl(int port, const std::string& file, const std::string& remote,
                              std::vector<std::string> options) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--ftp-method", "nocwd"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-T", file, "ftp://" + kDomain + ":vexin@127.0.0.1:" + std::to_string(port) + "/" + remote});
    return argv;
}

std::vector<std::string> lftp(int port, const std::string& file, const std::string& remote, bool passive) {
    const std::string script = std::string("set ftp:ssl-allow no; set ftp:prefer-epsv no; set net:max-retries 1; ") +
                               "set net:timeout 30; set ftp:passive-mode " + (passive ? "on" : "off") + "; put " +
                               file + " -o " + remote + "; bye";
    return {"lftp", "-u", kDomain + ",vexin", "-p", std::to_string(port), "-e", script, "127.0.0.1"};
}

const std::vector<ClientRun>& clientRuns() {
    static const std::vector<ClientRun> runs = {
        {"ftplib passive", "python3", [](int p, auto& f, auto& r) { return ftplib(p, f, r, true); }},
        {"ftplib active", "python3", [](int p, auto& f, auto& r) { return ftplib(p, f, r, false); }},
        {"curl EPSV then PASV", "curl", [](int p, auto& f, auto& r) { return curl(p, f, r, {}); }},
        {"curl PASV", "curl", [](int p, auto& f, auto& r) { return curl(p, f, r, {"--disable-epsv"}); }},
        {"curl active", "curl",
         [](int p, auto& f, auto& r) { return curl(p, f, r, {"--ftp-port", "127.0.0.1", "--disable-eprt"}); }},
        {"lftp passive", "lftp", [](int p, auto& f, auto& r) { return lftp(p, f, r, true); }},
        {"lftp active", "lftp", [](int p, auto& f, auto& r) { return lftp(p, f, r, false); }},
    };
    return runs;
}

class FtpClientsTest : public FtpAgentTest {
protected:
    void SetUp() override {
        FtpAgentTest::SetUp();
        m_agent = agent(kDomain);
        ASSERT_NO_FATAL_FAILURE(openSession(m_agent, kSession));
    }

    // Runs one client and returns the upload the cloud got (or a failure).
    void uploadWith(const ClientRun& run, const std::string& content, const std::string& remote,
                    const std::string& directory, const std::string& fileName) {
        const std::string local = m_folder.file("upload.bin");
        writeFile(local, content);
        const std::string output = m_folder.file("client.out");
        const int status = ChildProcess::run(run.argv(m_listenPort, local, remote), output);
        ASSERT_EQ(status, 0) << run.name << ": " << readFile(output);
        Received up = m_agent->cloud->take(isSessionUpload(kSession));
        ASSERT_TRUE(up.message) << run.name;
        const FtpUploaded& got = up.message->v1().ftp().ftp_uploaded();
        EXPECT_EQ(got.content().size(), content.size()) << run.name;
        EXPECT_EQ(sha256Hex(got.content()), sha256Hex(content)) << run.name;
        EXPECT_EQ(got.directory(), directory) << run.name;
        EXPECT_EQ(got.file_name(), fileName) << run.name;
        EXPECT_EQ(got.username(), kDomain) << run.name;
        EXPECT_EQ(got.client().addr(), std::string("\x7f\x00\x00\x01", 4)) << run.name;
        EXPECT_EQ(up.message->id, kSession);
    }

    std::shared_ptr<FtpFakeAgent::Shared> m_agent;
    TempFolder m_folder;
};

TEST_F(FtpClientsTest, EachClientUploadsInEachModeByteForByte) {
    int index = 0;
    for (const ClientRun& run : clientRuns()) {
        if (!ChildProcess::onPath(run.program)) {
            ADD_FAILURE() << run.program << " is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        SCOPED_TRACE(run.name);
        const std::string content = binaryContent(300000 + static_cast<size_t>(index) * 1000, static_cast<unsigned>(index));
        ASSERT_NO_FATAL_FAILURE(uploadWith(run, content, "backups/r" + std::to_string(index) + ".cfg", "backups",
                                           "r" + std::to_string(index) + ".cfg"));
        ++index;
    }
    // Nothing but the uploads reached the cloud meanwhile.
    EXPECT_EQ(m_agent->cloud->count([](const Message& m) { return m.v1().ftp().has_ftp_log(); }), 0u);
}

TEST_F(FtpClientsTest, AHundredMegabyteUploadArrivesWhole) {
    setKey("FtpService.max-file-size", std::to_string(200 * 1024 * 1024));
    const std::string content = binaryContent(100 * 1024 * 1024, 100);
    ASSERT_NO_FATAL_FAILURE(uploadWith(clientRuns()[3], content, "big/config.tar", "big", "config.tar"));
}

}  // namespace
