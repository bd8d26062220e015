#include "agentlib/terminal/SshHostKeys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace SshHostKeys {
namespace {

std::mutex g_lock;
std::map<std::string, std::string> g_memory;

std::string storePath() {
    std::string path = getConfigStringOr("SshService.known-hosts-file");
    if (!path.empty()) return path;
    const std::string folder = getConfigStringOr("install-dir");
    if (folder.empty()) return std::string();
    return folder + (folder.back() == '/' ? "" : "/") + "ssh_known_hosts";
}

std::map<std::string, std::string> readStore(const std::string& path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string host, key;
        if (fields >> host >> key) keys[host] = key;
    }
    return keys;
}

// Temp file beside the store, written whole, then renamed over it.
bool writeStore(const std::string& path, const std::map<std::string, std::string>& keys) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return false;
    std::string temp = path + ".";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : random) {
        temp += hex[b >> 4];
        temp += hex[b & 15];
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text;
    for (const auto& [host, key] : keys) text += host + " " + key + "\n";
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

std::string fingerprint(const unsigned char* sha256) {
    unsigned char encoded[64] = {};
    int length = EVP_EncodeBlock(encoded, sha256, 32);
    std::string text(reinterpret_cast<char*>(encoded), static_cast<size_t>(length > 0 ? length : 0));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

Outcome check(const std::string& hostPort, const std::string& presented) {
    std::string policy = getConfigStringOr("SshService.host-key-policy", "tofu");
    if (policy == "off") return {Verdict::CHECK_OFF, {}, {}};
    const bool strict = policy == "strict";
    std::lock_guard<std::mutex> guard(g_lock);
    const std::string path = storePath();
    std::map<std::string, std::string> keys = path.empty() ? g_memory : readStore(path);
    auto known = keys.find(hostPort);
    if (known != keys.end()) {
        if (known->second == presented) return {Verdict::TRUSTED, {}, path};
        return {Verdict::MISMATCH, known->second, path};
    }
    if (strict) return {Verdict::UNKNOWN_REFUSED, {}, path};
    keys[hostPort] = presented;
    if (path.empty()) {
        g_memory = std::move(keys);
    } else if (!writeStore(path, keys)) {
        // The device is still let in this time: its key is known for this
        // contact, and the next contact learns it again.
        if (logLevel() >= 4) log(4, "could not record the host key of " + hostPort + " in " + path);
    }
    return {Verdict::LEARNED, {}, path};
}

std::string acceptNewKeyHint(const std::string& hostPort, const std::string& store) {
    if (store.empty()) {
        return "if the device's key changed on purpose, restart the agent service (the keys are kept in memory only) "
               "and the next contact records the new key";
    }
    return "if the device's key changed on purpose, delete the line of " + hostPort + " from " + store +
           " and the next contact records the new key";
}

void forgetInMemory() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_memory.clear();
}

}  // namespace SshHostKeys
