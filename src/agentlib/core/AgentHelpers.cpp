#include "agentlib/core/AgentHelpers.h"

#include <regex>

#include "agentlib/core/Config.h"
#include "agentlib/core/PlatformInfo.h"

bool isUuid(const std::string& text) {
    static const std::regex kUuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return std::regex_match(text, kUuid);
}

std::string agentVersion() {
    std::string version;
    if (config().tryGetString("kesto-version-override", version) && !version.empty()) {
        return version;
    }
    return config().getString("build-version");
}

std::string releaseTarget() {
    const bool matchMachine = config().getInt("ReleaseManager.match-machine-arch") != 0;
    return compilerName() + "-" + (matchMachine ? machineArch() : buildArch());
}

int httpStatusBackoff(unsigned int status) {
    switch (status) {
        case 401: return config().getInt("unauthorized-backoff");
        case 403:
        case 404: return config().getInt("forbidden-backoff");
        default: return 0;
    }
}

std::string defaultUserAgent() {
    return "Mozilla/5.0 (Windows NT 6.3; rv:51.0) Gecko/20100101 Firefox/51.0";
}
