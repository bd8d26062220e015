// Log upload against the test cloud's object store over TLS: the store
// recomputes the signature with its own HMAC-SHA1 and answers as scripted.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>

#include "agentlib/cloud/LogUpload.h"
#include "agentlib/cloud/S3Authorization.h"
#include "cloud/CloudLinkTestSupport.h"
#include "cloudsim/lib/ObjectStorage.h"

using cloudsim::CloudSim;
using cloudsim::StoredObject;

namespace {

const std::string kKeyId = "AKIDTESTKEY000000001";
const std::string kSecretKey = "test-secret-access-key-0000000000000000x";
// Binary content, a NUL byte included.
const std::string kBody("PK\x03\x04 zipped\0 bytes", 18);

std::string headerOf(const StoredObject& object, const std::string& name) {
    for (const auto& [key, value] : object.headers) {
        if (Poco::icompare(key, name) == 0) return value;
    }
    return "";
}

class LogUploadTest : public CloudLinkTest {
protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        m_sim.setObjectStoreCredential(kKeyId, kSecretKey);
        m_bucket = m_sim.baseUrl() + "/logs";
        setKey("s3-log-bucket", m_bucket);
        setKey("s3-log-access-key-id", kKeyId);
        setKey("s3-log-secret-access-key", kSecretKey);
        setKey("domain-prefix", "acme");
        setKey("agent-id", kAgentId);
        setKey("use-amz-date-header", "0");
        m_dir.createDirectories();
        m_file = m_dir.path() + "/agent logs#1.zip";
        std::ofstream(m_file, std::ios::binary) << kBody;
    }

    void TearDown() override {
        m_dir.remove(true);
        CloudLinkTest::TearDown();
    }

    std::string expectedUrl(const std::string& tenant = "acme", const std::string& agent = kAgentId) const {
        return m_bucket + "/" + tenant + "/" + agent + "/9.8.7654/agent%20logs%231.zip";
    }

    static cloudsim::CloudSimOptions tlsOptions() {
        cloudsim::CloudSimOptions options;
        options.tls = true;
        return options;
    }

    CloudSim m_sim{tlsOptions()};
    std::string m_bucket;
    Poco::TemporaryFile m_dir;
    std::string m_file;
};

TEST_F(LogUploadTest, AnUploadReachesTheStoreUnderTheKeyWithAVerifiedSignature) {
    EXPECT_EQ(uploadFileToS3(m_file), expectedUrl()) << lastLines();
    const std::vector<StoredObject> objects = m_sim.storedObjects();
    ASSERT_EQ(objects.size(), 1u);
    const StoredObject& object = objects[0];
    EXPECT_TRUE(object.signatureValid) << cloudsim::joinProblems(object.problems);
    EXPECT_TRUE(object.problems.empty()) << cloudsim::joinProblems(object.problems);
    EXPECT_EQ(object.target, "/logs/acme/" + kAgentId + "/9.8.7654/agent%20logs%231.zip");
    EXPECT_EQ(object.body, kBody);
    EXPECT_EQ(headerOf(object, "Content-Type"), "application/octet-stream");
    EXPECT_NE(headerOf(object, "Date").find(" GMT"), std::string::npos);
    EXPECT_EQ(headerOf(object, "x-amz-date"), "");
    EXPECT_EQ(m_logger->countContaining(kSecretKey), 0u);
}

TEST_F(LogUploadTest, TheAmzDateHeaderIsSignedInsteadOfDate) {
    setKey("use-amz-date-header", "1");
    EXPECT_EQ(uploadFileToS3(m_file), expectedUrl()) << lastLines();
    const std::vector<StoredObject> objects = m_sim.storedObjects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(objects[0].signatureValid) << cloudsim::joinProblems(objects[0].problems);
    EXPECT_EQ(headerOf(objects[0], "x-amz-date").size(), 16u);
    EXPECT_EQ(headerOf(objects[0], "Date"), "");
}

TEST_F(LogUploadTest, MissingTenantAndAgentIdUseTheirPlaceholders) {
    setKey("domain-prefix", "");
    setKey("agent-id", "");
    setKey("tenant-url", "");
    EXPECT_EQ(uploadFileToS3(m_file), expectedUrl("no-tenant", "no-agent-id")) << lastLines();
    setKey("tenant-url", "https://widgets.example.com/x");
    EXPECT_EQ(uploadFileToS3(m_file), expectedUrl("widgets", "no-agent-id")) << lastLines();
}

TEST_F(LogUploadTest, OnlyA2xxAnswerCountsAsStored) {
    setLogLevel(6);
    m_sim.setObjectStoreCredential(kKeyId, "the store holds another secret");
    EXPECT_EQ(uploadFileToS3(m_file), "");
    EXPECT_EQ(m_logger->countContaining("upload to " + expectedUrl() + " failed with code 403"), 1u) << lastLines();
    EXPECT_EQ(m_logger->countContaining("server said <Error><Code>SignatureDoesNotMatch"), 1u) << lastLines();
    EXPECT_EQ(m_logger->countContaining(kKeyId), 0u) << "the access key id reached the log";

    m_sim.setObjectStoreCredential(kKeyId, kSecretKey);
    m_sim.setObjectStoreStatus(307);
    EXPECT_EQ(uploadFileToS3(m_file), "") << "a redirect stores nothing";
    m_sim.setObjectStoreStatus(204);
    EXPECT_EQ(uploadFileToS3(m_file), expectedUrl());
}

TEST_F(LogUploadTest, NoBucketOrNoCredentialSendsNothing) {
    setKey("s3-log-bucket", "");
    const std::size_t before = m_logger->lines().size();
    EXPECT_EQ(uploadFileToS3(m_file), "");
    EXPECT_EQ(m_logger->lines().size(), before);

    setKey("s3-log-bucket", m_bucket);
    setKey("s3-log-secret-access-key", "");
    EXPECT_EQ(uploadFileToS3(m_file), "");
    EXPECT_EQ(uploadFileToS3(m_file), "");
    EXPECT_LE(m_logger->countContaining("Log upload is off"), 1u);
    EXPECT_EQ(m_sim.connectionCount(), 0u);
}

TEST_F(LogUploadTest, BadPathsAreRefusedWithTheirOwnLines) {
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {m_dir.path(), "Path is not a regular, readable file: " + m_dir.path()},
        {m_dir.path() + "/", "Path is not a regular, readable file: " + m_dir.path() + "/"},
        {m_dir.path() + "/missing.zip", "s3 upload failed due to exception: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uploadFileToS3(c.path), "") << c.path;
        EXPECT_GE(m_logger->countContaining(c.line), 1u) << lastLines();
    }
    EXPECT_EQ(m_sim.connectionCount(), 0u);
}

TEST(S3AuthorizationTest, SignsTheDocumentedStringAndFormatsBothDatesInGmt) {
    EXPECT_EQ(Auth::s3HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(Auth::s3AmzDate(1767323045), "20260102T030405Z");
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, "/b/t/a/1/f.zip", "HTTP/1.1");
    request.setContentType("application/octet-stream");
    Auth::s3Authorization(request, "DATE", "KEYID", "SECRET");
    EXPECT_EQ(Auth::s3StringToSign(request, "DATE"), "PUT\n\napplication/octet-stream\nDATE\n/b/t/a/1/f.zip");
    EXPECT_EQ(request.get("Authorization"),
              "AWS KEYID:" + cloudsim::opensslHmacSha1Base64("SECRET", Auth::s3StringToSign(request, "DATE")));
    EXPECT_EQ(request.get("Authorization").size(), std::string("AWS KEYID:").size() + 28);
}

} // namespace
