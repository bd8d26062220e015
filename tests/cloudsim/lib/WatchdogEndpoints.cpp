#include "cloudsim/lib/WatchdogEndpoints.h"

#include <istream>

namespace cloudsim {

namespace {

constexpr const char* kRecoveryPrefix = "/recovery/";
constexpr const char* kPingPrefix = "/agents/ping/";
constexpr const char* kPingSuffix = ".json";
// A diagnostics document is a few hundred kilobytes at most.
constexpr std::size_t kMaxDocument = 8 << 20;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void answer(CloudSimState& state, std::size_t index, Poco::Net::HTTPServerResponse& response, int status,
            const std::string& note, const std::string& body) {
    const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    response.setStatusAndReason(code, Poco::Net::HTTPResponse::getReasonForStatus(code));
    response.setKeepAlive(false);
    response.setContentType("text/plain");
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    state.update(index, [&](ConnectionRecord& r) {
        r.answeredStatus = status;
        r.note = note;
    });
    state.announce(index);
    response.send().write(body.data(), static_cast<std::streamsize>(body.size())).flush();
}

} // namespace

bool isRecoveryPath(const std::string& path) { return startsWith(path, kRecoveryPrefix); }

bool isMachinePingPath(const std::string& path) {
    if (!startsWith(path, kPingPrefix) || !endsWith(path, kPingSuffix)) return false;
    const std::string id = path.substr(std::string(kPingPrefix).size(),
                                       path.size() - std::string(kPingPrefix).size() - std::string(kPingSuffix).size());
    return !id.empty() && id.find('/') == std::string::npos;
}

void serveRecoveryDownload(CloudSimState& state, std::size_t index, const ConnectionRecord& record,
                           Poco::Net::HTTPServerResponse& response) {
    const bool signature = endsWith(record.path, ".sig");
    bool published = false;
    std::string body;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.watchdog.recoveryFetches.push_back(record.path);
        published = state.watchdog.recoveryPublished;
        body = signature ? state.watchdog.recoverySignature : state.watchdog.recoveryScript;
    }
    state.changed.notify_all();
    if (!published) {
        answer(state, index, response, 404, "no recovery script published", "");
        return;
    }
    answer(state, index, response, 200,
           std::string(signature ? "recovery script signature" : "recovery script") + " (" +
               std::to_string(body.size()) + " bytes)",
           body);
}

void serveMachinePing(CloudSimState& state, std::size_t index, const ConnectionRecord& record,
                      Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    MachinePingRecord ping;
    ping.connection = index;
    ping.agentId = record.path.substr(std::string(kPingPrefix).size(), record.path.size() -
                                                                           std::string(kPingPrefix).size() -
                                                                           std::string(kPingSuffix).size());
    ping.tokenValid = record.tokenValid;
    std::istream& in = request.stream();
    char chunk[65536];
    while (in && ping.document.size() < kMaxDocument) {
        in.read(chunk, sizeof(chunk));
        ping.document.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    bool checkToken = true;
    std::string settings;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        checkToken = state.script.checkToken;
        settings = state.watchdog.machinePingAnswer;
        state.watchdog.machinePings.push_back(ping);
    }
    state.changed.notify_all();
    if (checkToken && !record.tokenValid) {
        answer(state, index, response, 401, "machine diagnostics refused: " + record.tokenProblem, "");
        return;
    }
    answer(state, index, response, 200,
           "machine diagnostics of agent " + ping.agentId + " (" + std::to_string(ping.document.size()) +
               " bytes), answered with " + std::to_string(settings.size()) + " bytes of settings",
           settings);
}

} // namespace cloudsim
