#include "agentlib/core/TestKeyBuild.h"

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <algorithm>
#include <array>

#include "agentlib/core/Log.h"
#include "agentlib/core/StaticFiles.h"

namespace {

// SHA-256 of tests/fixtures/keys/{pubkey,pubkey_prev,wprt_pubkey}.pem, as
// committed (a test checks them against the files).
constexpr std::array<const char*, 3> kTestKeyDigests = {
    "1fd2a4c3b9fbaf7a6ec3685121e1e657a927d349096e15af5b74c74429ceba27",
    "2f822ce133543a206e23fd02bb0bb2c35a55a79c037cf9215ebba72553b14d33",
    "d27dfc4bb02ea427cd9c6b7cf805916c949d10bbc852c147fd67666aca3cb563",
};

}  // namespace

const char* const kTestKeyBuildWarning =
    "This build trusts the test keys committed with its source: anyone can sign what it runs. "
    "Use it only against a tenant on this machine.";

bool isCommittedTestKey(const std::string& pem) {
    Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
    sha.update(pem);
    const std::string digest = Poco::DigestEngine::digestToHex(sha.digest());
    return std::find(kTestKeyDigests.begin(), kTestKeyDigests.end(), digest) != kTestKeyDigests.end();
}

bool builtWithTestKeys() {
    static const bool withTestKeys = [] {
        for (const char* name : {"pubkey", "pubkey_prev", "wprt_pubkey"}) {
            std::string pem;
            try {
                readStaticFile(name, pem);
            } catch (const std::exception&) {
                continue;  // a key this build lacks trusts nothing
            }
            if (isCommittedTestKey(pem)) return true;
        }
        return false;
    }();
    return withTestKeys;
}

void warnWhenBuiltWithTestKeys() {
    if (builtWithTestKeys()) log(3, kTestKeyBuildWarning);
}
