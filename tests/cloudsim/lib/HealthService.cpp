#include "cloudsim/lib/HealthService.h"

#include "agentlib/codec/Codec.h"

namespace cloudsim {

namespace {

const std::string kHealthPrefix = "/agenthealth/healthsocket/";
const std::string kConnectionTestPrefix = "/agenthealth/connectiontestsocket/";

} // namespace

bool isHealthPath(const std::string& path) { return path.compare(0, kHealthPrefix.size(), kHealthPrefix) == 0; }

bool isConnectionTestPath(const std::string& path) {
    return path.compare(0, kConnectionTestPrefix.size(), kConnectionTestPrefix) == 0;
}

void takeHealthFrame(CloudSimState& state, std::size_t index, const std::string& payload) {
    HealthMsg message;
    const bool report = parseSingleDelimited(payload, message) && message.has_health_report();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (report) {
            state.health.reports.push_back({index, message.health_report(), std::chrono::steady_clock::now()});
        } else {
            state.health.otherFrames.push_back(payload);
        }
    }
    state.changed.notify_all();
}

bool answersHealthPing(CloudSimState& state, bool loggedIn) {
    std::lock_guard<std::mutex> lock(state.mutex);
    switch (state.health.pongs) {
    case PongPolicy::Always:
        return true;
    case PongPolicy::Never:
        return false;
    case PongPolicy::AfterLogin:
        return loggedIn;
    }
    return true;
}

} // namespace cloudsim
