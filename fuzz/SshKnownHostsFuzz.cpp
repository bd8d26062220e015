// The SSH known-hosts store over a file of any content (a damaged or
// hand-edited store): checking a device the file names and one it does not,
// learning a key, and the store written back. Whatever the file held, the
// verdicts follow trust on first use and the rewritten store keeps every
// entry it could read, plus the learned one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/terminal/SshHostKeys.h"

namespace {

// The store as its format reads: the first two blank-separated words of a
// line are the device and its key, the last line for a device counts.
std::map<std::string, std::string> referenceRead(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string host, key;
        if (fields >> host >> key) keys[host] = key;
    }
    return keys;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& storeFile() {
    static const std::string path = [] {
        const std::string file = fuzzWorkFolder() + "/ssh_known_hosts";
        Config::global().addStorage(std::make_shared<StorageVolatile>(
            StorageVolatile::Values{{"SshService.known-hosts-file", file}, {"SshService.host-key-policy", "tofu"}}));
        return file;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    const std::string& path = storeFile();
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << text;
    }
    const std::map<std::string, std::string> before = referenceRead(text);
    // A device the file names: its key on record is trusted, another one is a mismatch.
    if (!before.empty()) {
        const auto& [host, key] = *before.begin();
        fuzzCheck(SshHostKeys::check(host, key).verdict == SshHostKeys::Verdict::TRUSTED);
        const SshHostKeys::Outcome changed = SshHostKeys::check(host, key + "x");
        fuzzCheck(changed.verdict == SshHostKeys::Verdict::MISMATCH && changed.known == key);
    }
    // A device it does not name is learned, then trusted.
    const std::string fresh = "198.51.100.7:22";
    const std::string freshKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    if (before.count(fresh) == 0) {
        fuzzCheck(SshHostKeys::check(fresh, freshKey).verdict == SshHostKeys::Verdict::LEARNED);
        fuzzCheck(SshHostKeys::check(fresh, freshKey).verdict == SshHostKeys::Verdict::TRUSTED);
        std::map<std::string, std::string> expected = before;
        expected[fresh] = freshKey;
        fuzzCheck(referenceRead(readFile(path)) == expected);
    }
    return 0;
}
