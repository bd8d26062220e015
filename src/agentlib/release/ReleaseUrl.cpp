#include "agentlib/release/ReleaseUrl.h"

#include <stdexcept>

#include <Poco/URI.h>

#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/release/ReleaseInstall.h"

std::string releaseArch() {
    const std::string override = getConfigStringOr("ReleaseManager.kesto-arch-override");
    if (!override.empty() && override.find(compilerName()) != std::string::npos) return override;
    return releaseTarget();
}

std::string releaseUrl(const std::string& baseUrl, const std::string& version, const std::string& target) {
    if (baseUrl.empty()) throw std::invalid_argument("no release base URL");
    if (!ReleaseInstall::isValidVersion(version)) throw std::invalid_argument("invalid version \"" + version + "\"");
    const std::string targetOverride = getConfigStringOr("ReleaseManager.target-override");
    const std::string file = targetOverride.empty() ? target : targetOverride;
    if (file.empty() || !ReleaseInstall::isRelativeSubPath(file)) {
        throw std::invalid_argument("invalid release target \"" + file + "\"");
    }
    const std::string arch = releaseArch();
    if (!ReleaseInstall::isRelativeSubPath(arch)) throw std::invalid_argument("invalid release arch \"" + arch + "\"");
    // Parsed and written back: what a URI may not hold is escaped.
    return Poco::URI(baseUrl + "/" + version + "/" + arch + "/" + file).toString();
}

std::string signatureUrl(const std::string& baseUrl, const std::string& version, const std::string& target) {
    return releaseUrl(baseUrl, version, target) + ".sig";
}
