#pragma once
// Detached signatures made the way releases are signed (the openssl tool,
// RSA with SHA-512), with the test build's key pairs in tests/fixtures/keys.

#include "BuildPaths.h"
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <iterator>
#include <string>

// Writes <path>.sig signed with the private half of the named test key
// ("pubkey", "pubkey_prev"); false when openssl failed.
inline bool signFileWithTestKey(const std::string& path, const std::string& keyName,
                                const std::string& signaturePath = "") {
    const std::string key = std::string(build_paths::testFixtures()) + "/keys/" + keyName + "_private.pem";
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(
        "openssl", {"dgst", "-sha512", "-sign", key, "-out", signaturePath.empty() ? path + ".sig" : signaturePath, path},
        nullptr, &out, &out);
    Poco::PipeInputStream drain(out);
    std::string ignored((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
    return handle.wait() == 0;
}
