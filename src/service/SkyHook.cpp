#include "service/SkyHook.h"

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/SignatureCheck.h"
#include "service/AgentRegistry.h"
#include "service/HttpExchange.h"
#include "service/ScriptRun.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kDefaultMaxScriptBytes = 1 << 20;
constexpr int32_t kDefaultRunTimeoutMs = 30 * 60 * 1000;
constexpr int32_t kDefaultMaxOutput = 64 * 1024;
constexpr int32_t kDefaultSkyHookTimeoutMs = 60000;

void logAt(int level, const std::string& text) {
    if (logLevel() >= level) log(level, text);
}

std::string scriptFileName() {
    return config().getString("WindowsService.sky-hook-script-file");
}

std::string verifyingKey() {
    const std::string local = getRegistryString("WindowsService.sky-hook-pubkey");
    return local.empty() ? embeddedPublicKey("pubkey") : local;
}

// The stored script as text; a missing file reads as empty.
std::string readStored(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

// Replaces the stored script through a fresh file beside it, so a failed
// write never leaves half a script behind.
bool storeScript(const std::string& path, const std::string& body) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0700) == 0;
    std::size_t done = 0;
    while (ok && done < body.size()) {
        const ssize_t wrote = ::write(fd, body.data() + done, body.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) ok = false;
        else done += static_cast<std::size_t>(wrote);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

void deleteStored(const std::string& path) {
    // Nothing stored is the state a delete asks for.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Poco::FileException("cannot delete " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

Props SkyHook::props(int32_t firstPollDelayMs) {
    return Props([firstPollDelayMs] { return new SkyHook(firstPollDelayMs); });
}

SkyHook::SkyHook(int32_t firstPollDelayMs) : m_firstPollDelay(firstPollDelayMs) {}

std::string SkyHook::scriptPath() {
    return config().getString("install-dir") + "/" + scriptFileName();
}

void SkyHook::preStart() {
    tellAfter(self(), pollSkyHook(), m_firstPollDelay, self());
}

void SkyHook::receiveSingleton(std::shared_ptr<Message const> const& /*message*/) {
    BlockingSection blocking;
    try {
        poll();
    } catch (const Poco::Exception& e) {
        logAt(4, "Sky-hook failed: " + e.displayText());
    } catch (const std::exception& e) {
        logAt(4, std::string("Sky-hook failed: ") + e.what());
    } catch (...) {
        logAt(4, "Sky-hook failed due to unexpected exception");
    }
    tellAfter(self(), pollSkyHook(), config().getInt("WindowsService.sky-hook-poll-interval"), self());
}

void SkyHook::poll() {
    BlockingSection blocking;
    const std::string url = config().getString("WindowsService.sky-hook-prefix") + agentVersion();
    const std::string signatureUrl = url + ".sig";
    const std::string fileName = scriptFileName();
    if (!isPlainFileName(fileName)) {
        throw std::runtime_error("WindowsService.sky-hook-script-file must be a plain file name");
    }
    const std::string path = scriptPath();

    logAt(7, "Requesting sky-hook from " + url);
    std::string body;
    const auto maxBytes =
        static_cast<std::size_t>(std::max(getConfigIntOr("WindowsService.sky-hook-max-bytes", kDefaultMaxScriptBytes), 0));
    if (!fetch(url, body, maxBytes)) return;

    if (readStored(path) == body) {
        logAt(7, "no change to sky-hook script, no action taken");
        return;
    }

    logAt(6, "Requesting sky-hook signature from " + signatureUrl);
    std::string signature;
    if (!fetch(signatureUrl, signature, kMaxSignatureBytes)) return;
    std::string why;
    if (!verifySignature(verifyingKey(), body, signature, &why)) {
        logAt(3, "signature verification failed for sky-hook script");
        logAt(6, "sky-hook signature: " + why);
        return;
    }
    if (!storeScript(path, body)) {
        logAt(3, "could not write sky-hook script to " + path);
        return;
    }
    logAt(6, "new sky-hook script, executing");

    const int64_t timeoutMs = getConfigIntOr("WindowsService.sky-hook-run-timeout-ms", kDefaultRunTimeoutMs);
    const auto maxOutput =
        static_cast<std::size_t>(std::max(getConfigIntOr("WindowsService.sky-hook-max-output", kDefaultMaxOutput), 0));
    const ScriptRunResult run =
        runShellScript(config().getString("install-dir"), scriptFileName(), timeoutMs, maxOutput);
    if (!run.started) throw std::runtime_error(run.error);
    std::string output = run.output;
    if (run.truncated) output += "... (output cut at " + std::to_string(maxOutput) + " bytes)";
    if (run.timedOut) logAt(4, "sky-hook script killed after " + std::to_string(timeoutMs) + " ms");
    logAt(6, "sky-hook output: " + output);
}

bool SkyHook::fetch(const std::string& url, std::string& body, std::size_t maxBytes) {
    HttpExchange exchange;
    exchange.uri = Poco::URI(url);
    exchange.headers = [](Poco::Net::HTTPRequest& request) { request.set("User-Agent", defaultUserAgent()); };
    exchange.limitMs = getConfigIntOr("WindowsService.sky-hook-http-timeout-ms", kDefaultSkyHookTimeoutMs);
    exchange.what = "sky-hook request";
    exchange.maxBodyBytes = maxBytes;
    HttpAnswer answer = exchangeHttp(exchange);
    if (answer.status == 403 || answer.status == 404) {
        logAt(7, "No sky-hook file found at " + url);
        deleteStored(scriptPath());
        return false;
    }
    if (answer.status < 200 || answer.status >= 300) {
        logAt(4, "Sky-hook request for " + url + " failed: " + answer.reason);
        return false;
    }
    if (answer.tooLarge) throw std::runtime_error(url + " is larger than " + std::to_string(maxBytes) + " bytes");
    body = std::move(answer.body);
    return true;
}
