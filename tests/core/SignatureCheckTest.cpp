#include "BuildPaths.h"
#include "agentlib/core/SignatureCheck.h"

#include <gtest/gtest.h>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <fstream>
#include <sstream>

#include "TempFolder.h"

namespace {

const std::string kKeys = std::string(build_paths::testFixtures()) + "/keys/";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the openssl command line tool; the exit status.
int openssl(const std::vector<std::string>& args) {
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch("openssl", args, nullptr, &out, &out);
    Poco::PipeInputStream drain(out);
    std::string ignored((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
    return handle.wait();
}

// A signature made by openssl itself, so the check is held against the tool
// that signs releases, not against our own signing.
std::string signWith(const TempFolder& folder, const std::string& privateKey, const std::string& body) {
    const std::string data = folder.file("body");
    const std::string sig = folder.file("body.sig");
    TempFolder::write(data, body);
    EXPECT_EQ(openssl({"dgst", "-sha512", "-sign", privateKey, "-out", sig, data}), 0);
    return readAll(sig);
}

struct Fixture {
    TempFolder folder;
    std::string current = readAll(kKeys + "pubkey.pem");
    std::string previous = readAll(kKeys + "pubkey_prev.pem");
    std::string body = "#!/bin/sh\necho recovered > marker\n";
    std::string signature = signWith(folder, kKeys + "pubkey_private.pem", body);
    std::string previousSignature = signWith(folder, kKeys + "pubkey_prev_private.pem", body);
};

struct Case {
    const char* name;
    std::function<std::string(const Fixture&)> key;
    std::function<std::string(const Fixture&)> body;
    std::function<std::string(const Fixture&)> signature;
    bool valid;
    const char* reason;  // a part of the reason text, "" for a valid case
};

std::string truncated(const std::string& text) {
    return text.substr(0, text.size() - 1);
}

std::string flipped(std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"Valid", [](const Fixture& f) { return f.current; }, [](const Fixture& f) { return f.body; },
         [](const Fixture& f) { return f.signature; }, true, ""},
        {"PreviousKeyOwnSignature", [](const Fixture& f) { return f.previous; },
         [](const Fixture& f) { return f.body; }, [](const Fixture& f) { return f.previousSignature; }, true, ""},
        {"BodyChangedOneBit", [](const Fixture& f) { return f.current; },
         [](const Fixture& f) { return flipped(f.body, 3); }, [](const Fixture& f) { return f.signature; }, false,
         "does not match"},
        {"BodyExtended", [](const Fixture& f) { return f.current; },
         [](const Fixture& f) { return f.body + "rm -rf /\n"; }, [](const Fixture& f) { return f.signature; },
         false, "does not match"},
        {"SignatureChangedOneBit", [](const Fixture& f) { return f.current; },
         [](const Fixture& f) { return f.body; }, [](const Fixture& f) { return flipped(f.signature, 100); }, false,
         "does not match"},
        {"SignedByOtherKey", [](const Fixture& f) { return f.current; }, [](const Fixture& f) { return f.body; },
         [](const Fixture& f) { return f.previousSignature; }, false, "bytes, the key needs 512"},
        {"TruncatedSignature", [](const Fixture& f) { return f.current; }, [](const Fixture& f) { return f.body; },
         [](const Fixture& f) { return truncated(f.signature); }, false, "signature has 511 bytes"},
        {"SignatureWithTrailingByte", [](const Fixture& f) { return f.current; },
         [](const Fixture& f) { return f.body; }, [](const Fixture& f) { return f.signature + "x"; }, false,
         "signature has 513 bytes"},
        {"EmptySignature", [](const Fixture& f) { return f.current; }, [](const Fixture& f) { return f.body; },
         [](const Fixture&) { return std::string(); }, false, "signature has 0 bytes"},
        {"KeyNotPem", [](const Fixture&) { return std::string("not a key"); },
         [](const Fixture& f) { return f.body; }, [](const Fixture& f) { return f.signature; }, false,
         "does not parse"},
        {"EmptyKey", [](const Fixture&) { return std::string(); }, [](const Fixture& f) { return f.body; },
         [](const Fixture& f) { return f.signature; }, false, "does not parse"},
        {"KeyCutShort", [](const Fixture& f) { return f.current.substr(0, 300); },
         [](const Fixture& f) { return f.body; }, [](const Fixture& f) { return f.signature; }, false,
         "does not parse"},
    };
    return table;
}

class SignatureCheckCases : public testing::TestWithParam<std::size_t> {};

TEST_P(SignatureCheckCases, FromTextFromStreamAndFromFileAgree) {
    static Fixture fixture;
    const Case& c = cases()[GetParam()];
    const std::string key = c.key(fixture);
    const std::string body = c.body(fixture);
    const std::string signature = c.signature(fixture);

    std::string why;
    EXPECT_EQ(verifySignature(key, body, signature, &why), c.valid);
    if (!c.valid) {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    std::istringstream stream(body);
    why.clear();
    EXPECT_EQ(verifySignature(key, stream, signature, &why), c.valid);
    if (!c.valid) {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    TempFolder folder;
    TempFolder::write(folder.file("data"), body);
    why.clear();
    EXPECT_EQ(verifyFileSignature(key, folder.file("data"), signature, &why), c.valid);
    if (!c.valid) {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignatureCheckCases, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) { return cases()[info.param].name; });

TEST(SignatureCheck, KeysShorterThan2048BitsAreRefused) {
    TempFolder folder;
    const std::string privateKey = folder.file("short.key");
    const std::string publicKey = folder.file("short.pem");
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", privateKey}), 0);
    ASSERT_EQ(openssl({"pkey", "-in", privateKey, "-pubout", "-out", publicKey}), 0);
    const std::string body = "payload";
    const std::string signature = signWith(folder, privateKey, body);
    std::string why;
    EXPECT_FALSE(verifySignature(readAll(publicKey), body, signature, &why));
    EXPECT_NE(why.find("shorter than 2048 bits"), std::string::npos) << why;
}

TEST(SignatureCheck, MissingDataFileIsRefusedWithItsName) {
    Fixture fixture;
    std::string why;
    EXPECT_FALSE(verifyFileSignature(fixture.current, fixture.folder.file("gone"), fixture.signature, &why));
    EXPECT_NE(why.find("gone"), std::string::npos) << why;
}

TEST(SignatureCheck, LargeFileSpanningManyReadBlocks) {
    TempFolder folder;
    std::string body(3 * (1 << 20) + 12345, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
    const std::string signature = signWith(folder, kKeys + "pubkey_private.pem", body);
    const std::string key = readAll(kKeys + "pubkey.pem");
    EXPECT_TRUE(verifyFileSignature(key, folder.file("body"), signature));
    std::istringstream stream(body);
    EXPECT_TRUE(verifySignature(key, stream, signature));
    body[2 * (1 << 20) + 1] ^= 0x40;
    TempFolder::write(folder.file("body"), body);
    EXPECT_FALSE(verifyFileSignature(key, folder.file("body"), signature));
}

TEST(SignatureCheck, SignatureFilesAreReadWithinTheirBound) {
    TempFolder folder;
    struct Row {
        const char* name;
        std::size_t size;
        bool ok;
    };
    for (const Row& row : {Row{"empty", 0, true}, Row{"rsa4096", 512, true}, Row{"bound", kMaxSignatureBytes, true},
                           Row{"beyond", kMaxSignatureBytes + 1, false}, Row{"huge", 1 << 20, false}}) {
        const std::string path = folder.file(row.name);
        TempFolder::write(path, std::string(row.size, 'x'));
        std::string signature = "before";
        std::string why;
        EXPECT_EQ(readSignatureFile(path, signature, &why), row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(signature.size(), row.size) << row.name;
        } else {
            EXPECT_EQ(signature, "before") << row.name;
            EXPECT_NE(why.find("too long"), std::string::npos) << why;
        }
    }
    std::string signature;
    EXPECT_FALSE(readSignatureFile(folder.file("absent"), signature));
}

TEST(SignatureCheck, EmbeddedKeysAreTheBuildsKeys) {
    // The test build embeds tests/fixtures/keys.
    EXPECT_EQ(embeddedPublicKey("pubkey"), readAll(kKeys + "pubkey.pem"));
    EXPECT_EQ(embeddedPublicKey("pubkey_prev"), readAll(kKeys + "pubkey_prev.pem"));
    EXPECT_EQ(embeddedPublicKey("no-such-key"), "");
}

}  // namespace
