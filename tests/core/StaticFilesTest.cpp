#include "BuildPaths.h"
#include "agentlib/core/StaticFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "agentlib/core/StaticFileTable.h"
#include "agentlib/core/StorageMemFile.h"
#include "TempFolder.h"

namespace {

const char* const kNames[] = {"pubkey_prev", "ca_bundle", "pubkey", "wprt_pubkey", "agent_config", "buildinfo"};

std::string runtimeErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

std::string staticText(const std::string& name) {
    std::string text;
    EXPECT_TRUE(readStaticFile(name, text));
    return text;
}

TEST(StaticFiles, TableHoldsTheSixFilesInOrder) {
    ASSERT_EQ(kStaticFileCount, std::size(kNames));
    for (std::size_t i = 0; i < kStaticFileCount; ++i) {
        EXPECT_STREQ(kStaticFileTable[i].name, kNames[i]);
        // Each is a gzip member: magic bytes and the deflate method.
        ASSERT_GE(kStaticFileTable[i].packedSize, 18u);
        EXPECT_EQ(kStaticFileTable[i].data[0], 0x1f);
        EXPECT_EQ(kStaticFileTable[i].data[1], 0x8b);
        EXPECT_EQ(kStaticFileTable[i].data[2], 8);
    }
}

TEST(StaticFiles, EveryEntryOpensAndReadsWhole) {
    for (const char* name : kNames) {
        const std::string whole = staticText(name);
        StaticFileReader reader = openStaticFile(name);
        EXPECT_EQ(reader.size, whole.size()) << name;
        std::string streamed(reader.size, '\0');
        reader.inflated->read(streamed.data(), static_cast<std::streamsize>(reader.size));
        EXPECT_EQ(static_cast<uint64_t>(reader.inflated->gcount()), reader.size) << name;
        EXPECT_EQ(streamed, whole) << name;
        EXPECT_EQ(reader.inflated->get(), std::char_traits<char>::eof()) << name;
    }
}

TEST(StaticFiles, UnknownOrDifferentlyCasedNameFails) {
    std::string text;
    EXPECT_EQ(runtimeErrorOf([&text] { readStaticFile("Agent_config", text); }), "no such static file: Agent_config");
    EXPECT_EQ(runtimeErrorOf([] { openStaticFile("nothing"); }), "no such static file: nothing");
    EXPECT_EQ(runtimeErrorOf([] { StorageMemFile storage("agent_Config"); }), "no such static file: agent_Config");
}

TEST(StaticFiles, PublicKeysAreRsaPem) {
    EXPECT_EQ(staticText("pubkey").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(staticText("pubkey_prev").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(staticText("wprt_pubkey").rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_NE(staticText("pubkey"), staticText("pubkey_prev"));
}

TEST(StaticFiles, CaBundleHoldsCertificates) {
    const std::string bundle = staticText("ca_bundle");
    EXPECT_GT(bundle.size(), 100000u);
    EXPECT_NE(bundle.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(StaticFiles, BuildInfoIsOneTaggedLine) {
    const std::string info = staticText("buildinfo");
    EXPECT_TRUE(std::regex_match(info, std::regex("build-version = release-[0-9]{4}-w[0-5][0-9]\\.git\\.[0-9a-f]{8}\n")))
        << info;
    EXPECT_EQ(info.size(), 46u);
}

TEST(StaticFiles, CopyWritesTheWholeFile) {
    TempFolder folder;
    const std::string path = folder.file("buildinfo.txt");
    TempFolder::write(path, std::string(500, 'x'));  // truncated, not overwritten in place
    copyStaticFile("buildinfo", path);
    EXPECT_EQ(TempFolder::read(path), staticText("buildinfo"));
}

TEST(StaticFiles, CopyToUnopenablePathFails) {
    TempFolder folder;
    const std::string path = folder.file("no-such-folder/out");
    EXPECT_EQ(runtimeErrorOf([&path] { copyStaticFile("buildinfo", path); }), "File \"" + path + "\" failed to open.");
}

// Damaged packed data must fail, never yield zero-padded text.
class CorruptStaticFile : public ::testing::Test {
protected:
    void SetUp() override {
        const StaticFileEntry& real = kStaticFileTable[4];  // agent_config
        m_bytes.assign(real.data, real.data + real.packedSize);
        m_entry = real;
    }
    std::string inflateError() {
        m_entry.data = m_bytes.data();
        m_entry.packedSize = m_bytes.size();
        return runtimeErrorOf([this] {
            std::string text;
            inflateStaticFile(m_entry, text);
        });
    }

    std::vector<unsigned char> m_bytes;
    StaticFileEntry m_entry{};
};

TEST_F(CorruptStaticFile, IntactEntryInflates) {
    EXPECT_EQ(inflateError(), "(no exception)");
}

TEST_F(CorruptStaticFile, FlippedDataByte) {
    m_bytes[m_bytes.size() / 2] ^= 0x55;
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
}

TEST_F(CorruptStaticFile, FlippedChecksumByte) {
    m_bytes[m_bytes.size() - 6] ^= 0x01;
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
}

TEST_F(CorruptStaticFile, TruncatedMember) {
    for (std::size_t keep : {m_bytes.size() - 1, m_bytes.size() - 8, m_bytes.size() / 2, std::size_t{10}}) {
        m_bytes.resize(keep);
        EXPECT_EQ(inflateError(), "static file corrupt: agent_config") << keep;
    }
}

TEST_F(CorruptStaticFile, TrailingBytes) {
    m_bytes.push_back(0);
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
}

TEST_F(CorruptStaticFile, RecordedSizeDiffers) {
    const uint64_t real = m_entry.size;
    m_entry.size = real + 1;
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
    m_entry.size = real - 1;
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
    m_entry.size = 0;
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
}

TEST_F(CorruptStaticFile, NotGzip) {
    m_bytes.assign(64, 'x');
    EXPECT_EQ(inflateError(), "static file corrupt: agent_config");
}

// The default configuration as the stack's lowest layer sees it.
class DefaultConfiguration : public ::testing::Test {
protected:
    StorageMemFile m_defaults{"agent_config"};
};

TEST_F(DefaultConfiguration, HoldsTheKnownKeys) {
    int keys = 0;
    m_defaults.forEachKey([&keys](const std::string&) { ++keys; });
    EXPECT_EQ(keys, 280);
    EXPECT_EQ(m_defaults.getString("ping.interval"), "23000");
    EXPECT_EQ(m_defaults.getString("FtpService.startup-retry-delay"), "900000");
    EXPECT_EQ(m_defaults.getString("FtpService.min-file-size"), "10");
    EXPECT_EQ(m_defaults.getString("RavlinForwarder.host-url"), "http://127.0.0.1:8080/");
    EXPECT_EQ(m_defaults.getString("default-dispatch-threads"), "-1");
    EXPECT_EQ(m_defaults.getInt("max-backoff-interval"), 420000);
    EXPECT_EQ(m_defaults.getString("debug.actor-table-log-path"), "");
    EXPECT_EQ(m_defaults.getString("SnmpService.log-profile"), "quiet");
    EXPECT_EQ(m_defaults.getString("FtpService.password"), "vexin");
    EXPECT_EQ(m_defaults.getString("FtpService.max-upload-memory"), "268435456");
    EXPECT_EQ(m_defaults.getString("LoginGuard.lockout-failures"), "10");
    EXPECT_EQ(m_defaults.getString("TelnetService.idle-timeout"), "900000");
    EXPECT_EQ(m_defaults.getString("log-name.global"), "KestoAgent.log");
    EXPECT_EQ(m_defaults.getString("FlowdexCollector.sflow-aggreation-timeout-ms"), "60000");
    EXPECT_EQ(m_defaults.getString("SshService.hmac-methods"),
              "hmac-sha2-512,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-256-etm@openssh.com,"
              "hmac-md5,hmac-md5-96,hmac-sha1,hmac-sha1-96,hmac-ripemd160,hmac-ripemd160@openssh.com");
    EXPECT_EQ(m_defaults.getString("log-name.messageTallyMetrics"), "MessageTallyMetrics.log");
}

TEST_F(DefaultConfiguration, MatchesTheExpectedTableKeyForKey) {
    std::ifstream table(std::string(build_paths::testFixtures()) + "/agent_config_defaults.tsv");
    ASSERT_TRUE(table) << "fixture missing";
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string key = line.substr(0, tab);
        EXPECT_EQ(m_defaults.getString(key), line.substr(tab + 1)) << key;
        ++rows;
    }
    EXPECT_EQ(rows, 268);
}

TEST_F(DefaultConfiguration, TextHasTheShippedShape) {
    std::istringstream text(staticText("agent_config"));
    std::string line;
    ASSERT_TRUE(std::getline(text, line));
    EXPECT_EQ(line.rfind("# ", 0), 0u) << "first line is a comment";
    int withoutBlanks = 0;
    int quoted = 0;
    int records = 0;
    while (std::getline(text, line)) {
        ASSERT_FALSE(line.empty()) << "no blank lines";
        if (line[0] == '#') {
            continue;
        }
        ++records;
        if (line.find(" = ") == std::string::npos) {
            ++withoutBlanks;
        }
        if (line.back() == '"') {
            ++quoted;
        }
    }
    EXPECT_EQ(records, 280);
    EXPECT_EQ(withoutBlanks, 2);
    EXPECT_EQ(quoted, 1);
}

}  // namespace
