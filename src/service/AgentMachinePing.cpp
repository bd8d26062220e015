#include "service/AgentMachinePing.h"

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/LogUpload.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "service/AgentRegistry.h"
#include "service/StoredProxy.h"
#include "service/DiagnosticCollectors.h"
#include "service/HttpExchange.h"
#include "service/InstalledPaths.h"
#include "service/TenantDomain.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kMinIntervalMs = 60000;
constexpr int32_t kDefaultPingTimeoutMs = 60000;

// The whole exchange with the tenant (connect, TLS, request, answer) has
// this long, not each read.
int64_t exchangeLimitMs() {
    return getConfigIntOr("WindowsService.machine-ping-http-timeout-ms", kDefaultPingTimeoutMs);
}
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Time of the last crash upload; outlives the actor, so a re-created one
// goes on from it.
std::atomic<int64_t> lastDumpUpload{0};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void warn(const std::string& text) {
    if (logLevel() >= 4) log(4, text);
}

std::string utcText(int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool isCrashFile(const std::string& name, const std::string& pattern) {
    return !pattern.empty() && (name == pattern || name.rfind(pattern + ".", 0) == 0);
}

// Keys an answer from the network may never set: the trust anchors, the
// storage credentials and the folders the services write and run from.
bool isProtectedKey(const std::string& key) {
    std::string l = key;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : {"pubkey", "s3-log-access-key", "s3-log-secret", "ca-file", "ca-bundle", "cert-file"}) {
        if (l.find(part) != std::string::npos) return true;
    }
    for (const char* prefix : {"install-dir", "log-dir", "extra-config-path"}) {
        if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

std::string basicToken(const std::string& user) {
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder.rdbuf()->setLineLength(0);
    encoder << user << ":";
    encoder.close();
    return encoded.str();
}

std::string logPath(const std::string& logDir, const char* name) {
    return logDir + "/" + name;
}

}  // namespace

Props AgentMachinePing::props() {
    return Props::props<AgentMachinePing>();
}

AgentMachinePing::AgentMachinePing() : m_interval(kMinIntervalMs), m_since(nowMicros()) {}

int32_t AgentMachinePing::configuredInterval() {
    const int32_t configured = config().getInt("agent-machine-ping-interval");
    if (configured >= kMinIntervalMs) return configured;
    warn("agent-machine-ping-interval " + std::to_string(configured) + " is below " +
         std::to_string(kMinIntervalMs) + " ms; using " + std::to_string(kMinIntervalMs));
    return kMinIntervalMs;
}

int64_t AgentMachinePing::firstDelay(int32_t interval, uint32_t random) {
    const int64_t half = interval / 2;
    return interval / 10 + (half > 0 ? static_cast<int64_t>(random % static_cast<uint64_t>(half)) : 0);
}

void AgentMachinePing::buildCounterSets() {
    m_counterSets = machineCounterSets(watchdogExeName(), agentExeName());
}

void AgentMachinePing::preStart() {
    m_interval = configuredInterval();
    tellAfter(self(), sendMachinePing(), firstDelay(m_interval, Auth::randomInt()), self());
    buildCounterSets();
}

void AgentMachinePing::receiveSingleton(std::shared_ptr<Message const> const& message) {
    ACTOR_ASSERT(message == sendMachinePing());
    BlockingSection blocking;
    ping();
    tellAfter(self(), sendMachinePing(), m_interval, self());
}

void AgentMachinePing::ping() {
    try {
        config().load();
    } catch (...) {
        // The ping goes on with the configuration as it stood.
    }
    uploadDumps();
    try {
        post(document());
    } catch (const Poco::Exception& e) {
        warn("AgentMachinePing failed: " + e.displayText() + " (" + std::to_string(e.code()) + ")");
    } catch (const std::exception& e) {
        warn(std::string("AgentMachinePing failed: ") + e.what());
    } catch (...) {
        warn("AgentMachinePing failed due to unexpected exception");
    }
    m_since = nowMicros();
}

void AgentMachinePing::uploadDumps() {
    try {
        const int64_t interval = config().getInt("WindowsService.crash-upload-interval");
        if (nowMs() - lastDumpUpload.load() < interval) return;
        const std::string logDir = config().getString("log-dir");
        const std::string pattern = getConfigStringOr("WindowsService.crash-file-name", "core");
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
            const std::string name = entry.path().filename().string();
            // Only plain files: a link could lead the upload anywhere.
            if (!entry.is_symlink() && entry.is_regular_file() && isCrashFile(name, pattern)) {
                found = entry.path().string();
                break;
            }
        }
        if (found.empty()) return;
        const std::string url = uploadFileToS3(found);
        if (url.empty()) {
            if (logLevel() >= 6) log(6, "failed to upload dump file " + std::filesystem::path(found).filename().string());
            return;
        }
        removeFile(found);
        lastDumpUpload = nowMs();
        if (logLevel() >= 6) log(6, "processed dump file " + url);
    } catch (const Poco::Exception& e) {
        warn("uploadDumps failed: " + e.displayText() + " (" + std::to_string(e.code()) + ")");
    } catch (const std::exception& e) {
        warn(std::string("uploadDumps failed: ") + e.what());
    } catch (...) {
        warn("uploadDumps failed due to unexpected exception");
    }
}

std::string AgentMachinePing::document() {
    const std::string tenantUrl = config().getString("tenant-url");
    const std::string logDir = config().getString("log-dir");
    Poco::JSON::Object doc;  // a sorted map: members in ascending key order

    doc.set("application", tailFile(logPath(logDir, "KestoAgent.log"), 128));
    doc.set("watchdog", tailFile(logPath(logDir, "KestoWatchdog.log"), 128));
    doc.set("df_output", diskSpace());

    LineList machine = newLineList();
    appendEscapedLine(machine, "Performance counters since " + utcText(m_since));
    for (const auto& set : m_counterSets) {
        set->collect();
        appendEscapedLine(machine, set->formattedValue());
    }
    commandOutput(machine, "uname -a", {"uname", "-a"}, isNotHotfixLine);
    fileLines(machine, "/etc/os-release", "/etc/os-release", isNotHotfixLine);
    // A tenant given by address is looked up as that address; otherwise by
    // its prefix under the service's tenant domain.
    const std::string urlHost = Poco::URI(tenantUrl).getHost();
    Poco::Net::IPAddress literal;
    const std::string tenantHost = Poco::Net::IPAddress::tryParse(urlHost, literal)
                                       ? urlHost
                                       : replaceTenantPrefix(tenantUrl.c_str(), "") + tenantDomainSuffixes().back();
    hostLookup(machine, tenantHost);
    appendEscapedLine(machine, "**** Proxy Settings: ****");
    appendEscapedLine(machine, "  " + describeStoredProxy(readStoredProxy(), "No proxy configured."));
    appendEscapedLine(machine, "");
    const std::string installDir = config().getString("install-dir");
    folderListing(machine, installDir);
    commandOutput(machine, "ps -eo pid,ppid,user,stat,lstart,rss,args",
                  {"ps", "-eo", "pid,ppid,user,stat,lstart,rss,args"}, acceptAnyLine);
    permissionSettings(machine, installDir);
    firewallSettings(machine);
    doc.set("virt_output", machine);

    doc.set("boot_log", tailFile(logPath(logDir, "ActorTable.log"), 2000));
    doc.set("boot_uuid", config().getString("bootUUID"));
    doc.set("agent_gc", registryValues());
    doc.set("agent_syslog", tailFile(logPath(logDir, "Syslog.log"), 128));
    doc.set("agent_flowdex", tailFile(logPath(logDir, "Flowdex.log"), 128));
    uint16_t bits = buildArch() == "i686" ? 33 : 65;
    if (machineArch() != buildArch()) bits = static_cast<uint16_t>(bits + 32768);
    doc.set("agent_bits", bits);
    doc.set("version", config().getString("build-version"));

    std::ostringstream text;
    doc.stringify(text, 1);
    return text.str();
}

bool AgentMachinePing::redirectAllowed(const Poco::URI& from, const Poco::URI& to, const Poco::URI& tenant) {
    // The ping's body is the tenant's: it goes only where its token may.
    const HopPolicy policy = hopPolicy(tenant, from, to, true);
    return policy.allowed && policy.sendCredentials;
}

bool AgentMachinePing::acceptableSettings(const std::string& body, std::string& why) {
    std::istringstream lines(body);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        const auto equals = text.find('=');
        const std::string key = equals == std::string::npos ? std::string() : trim(text.substr(0, equals));
        const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
        if (key.empty() || !printable) {
            why = "line " + std::to_string(number) + " is not a setting";
            return false;
        }
        if (isProtectedKey(key)) {
            why = "line " + std::to_string(number) + " sets the protected key " + key;
            return false;
        }
    }
    if (body.find('\0') != std::string::npos) {
        why = "the answer holds a NUL byte";
        return false;
    }
    return true;
}

void AgentMachinePing::post(const std::string& body) {
    char target[2048];
    std::snprintf(target, sizeof target, "%s/agents/ping/%s.json", config().getString("tenant-url").c_str(),
                  config().getString("agent-id").c_str());
    HttpExchange exchange;
    exchange.method = Poco::Net::HTTPRequest::HTTP_POST;
    exchange.uri = Poco::URI(target);
    exchange.body = body;
    exchange.headers = [](Poco::Net::HTTPRequest& request) {
        request.set("Content-Type", "application/json; charset=UTF-8");
        request.set("User-agent", defaultUserAgent());
        request.set("Accept", "text/json");
        NetworkInterfaceInfo primary;
        if (primaryInterface(primary)) {
            request.set("Kesto-IPv4-Address", primary.address.toString());
            request.set("Kesto-IPv4-Subnet", std::to_string(static_cast<unsigned>(primary.prefix)));
            request.set("Kesto-MAC-Address", primary.mac);
        }
    };
    // A fresh token for every request.
    exchange.credentials = [](Poco::Net::HTTPRequest& request) {
        request.set("Authorization", "Basic " + basicToken(Auth::signedToken(config().getString("tenant-secret"))));
    };
    exchange.followRedirects = true;
    // Compared as unsigned: a negative limit follows without end.
    const int32_t maxRedirects = config().getInt("max-uri-redirects");
    exchange.maxRedirects = maxRedirects < 0 ? std::numeric_limits<int>::max() : maxRedirects;
    // A tenant that accepts and then stays silent must not hold the
    // watchdog, nor its stop, for a time-out per read.
    exchange.limitMs = exchangeLimitMs();
    exchange.what = "machine ping";
    exchange.maxBodyBytes = kMaxAnswerBytes;

    const HttpAnswer answer = exchangeHttp(exchange);
    if (answer.end == HttpAnswer::End::Refused) {
        warn("AgentMachinePing failed: " +
             (answer.redirects > 0 ? "redirect refused to " + answer.uri.toString() + " (" + answer.refusal + ")"
                                   : answer.refusal));
        return;
    }
    if (answer.end == HttpAnswer::End::TooManyRedirects) {
        warn("AgentMachinePing failed: Too many URI redirects " + answer.uri.toString());
        return;
    }
    if (answer.status >= 400) {
        warn("AgentMachinePing failed with http code " + std::to_string(answer.status));
        return;
    }
    if (answer.status < 200 || answer.status >= 300) {
        warn("AgentMachinePing answer not installed: http code " + std::to_string(answer.status));
        return;
    }
    if (answer.tooLarge) {
        warn("AgentMachinePing failed: answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
        return;
    }
    installAnswer(answer.body);
}

void AgentMachinePing::installAnswer(const std::string& body) {
    std::string why;
    if (!acceptableSettings(body, why)) {
        warn("AgentMachinePing failed: answer not installed: " + why);
        return;
    }
    const std::string target = config().getString("extra-config-path");
    const std::string file = config().getString("log-dir") + "/new.conf";
    // Root alone reads and writes the extra configuration (ExtraConfigStorage
    // ignores a file others may write).
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Poco::FileException("cannot create " + file + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < body.size()) {
        const ssize_t wrote = ::write(fd, body.data() + done, body.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) ok = false;
        else done += static_cast<std::size_t>(wrote);
    }
    ok = ok && fsyncFd(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(file.c_str());
        throw Poco::FileException("cannot write " + file);
    }
    moveFile(file, target);
}
