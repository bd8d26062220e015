// Release signatures and the keys that check them, as a download or a local
// setting may hold them: a signature of any length over any bytes checked
// with the embedded keys (only the one pair this target knows to be signed
// may pass), and a key text of any content read as the local setting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/core/SignatureCheck.h"
#include "agentlib/release/ReleaseKeys.h"

namespace {

// Signed with the test build's current release key (openssl dgst -sha512 -sign).
const std::string kSignedData = "kesto release signed for the fuzz seed\n";
const char* const kSignatureHex =
    "7a9b1d9c3b1ce51178384b7e1025d248fb1dc1065cb69c7c2a5fd6d8d4fc43f1cdfeaab1ec17eee3920fc24074efb953"
    "34d39f879baa7c60666a9220319514b3912fdb9743fccf194483108b5af7335f63a2789c404c22a58821b106bd03e14a"
    "9fac067159e76dec5dc76102ac54f7f01037ab20c96e8f332457dae84b53b687e31c87f936b5e8365bfca686741ad27b"
    "a22fd9b8fe404a54a2f162a4ad65c4fd19444da5bb50f74de45ef66ce06edfdfad4435fa0ba18501a7296fec96d223d0"
    "dc7b4303d5c0b48c0db5495298ec7a8207d3d781b3e820e59478b9d496936d60757e5fe9d652debe220c8f8c217f4fc9"
    "43616dc0ed9e0b85bae15c97d631bd9153bdaf573a7478c567bf589a8a5e2ebf05b00c47ff3355f69ea92b956a105226"
    "69da052d34c024160192913e7a8f277216f74eb71ae5a94db6877beca2b21d53c9ed9ac71878735f4128de13421fd404"
    "1a093c33471eef6e510c5fb32ed51142482dd18e0333ada1d78bb3b0a4fadc55111bb24f5144446361e255c095bc2102"
    "3a40f69aea56cd509e732a7b957279bd68e823a8d94c8fd2f1abc09a39098bda868f12fb87b86ee5768fcef72cbf841f"
    "0714feb2a4126a499f35e53886f70006cfd783a5bff32d54f8b330aefcfff574803509ef80577b6be41d5015afaf3de8"
    "dd139e767031a796a2121e74f8010d2244f3f078e9f30908a1e7f5a0aa07fc6d";

std::string signedSignature() {
    const std::string hex = kSignatureHex;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    static const std::string kSignature = signedSignature();
    if (size < 3) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    if (data[0] & 1) {
        // A key text from the local settings, checking the known pair.
        ReleaseKeys::setLocalSettingSource([&rest](const std::string& key) {
            return key == "ReleaseManager.pubkey" ? rest : std::string();
        });
        const bool passed = ReleaseKeys::verifyRelease(kSignedData, kSignature);
        ReleaseKeys::setLocalSettingSource(nullptr);
        // An empty setting leaves the embedded current key, which signed the
        // pair; otherwise only the key text itself can pass it (the previous
        // key, the fallback, did not sign it).
        const bool keyPasses = rest.empty() || verifySignature(rest, kSignedData, kSignature);
        fuzzCheck(passed == keyPasses);
        return 0;
    }
    // A signature of the length the input's next two bytes choose, then the data.
    const size_t signatureLength = std::min<size_t>(rest.size(), static_cast<size_t>(data[1]) << 8 | data[2]);
    const std::string signature = rest.substr(0, signatureLength);
    const std::string signedBytes = rest.substr(signatureLength);
    if (ReleaseKeys::verifyRelease(signedBytes, signature)) {
        fuzzCheck(signedBytes == kSignedData && signature == kSignature);
    }
    return 0;
}
