#include "cloudsim/lib/ServedPaths.h"

namespace cloudsim {

const std::vector<ServedPath>& servedPaths() {
    static const std::vector<ServedPath> paths = {
        {"GET", "/agents/{id}/api",
         "the cloud link: WebSocket upgrade with the signed token, identity headers checked, "
         "then the scripted login and an echo of every frame"},
        {"GET", "/agents/bootstrap",
         "provisioning: the tenant secret for the scripted login e-mail and API key (HTTP Basic), "
         "or the scripted answers and redirects"},
        {"GET", "/agentcontrol/controlsocket/{id}/{id}",
         "the agent-control channel: WebSocket upgrade without a token, the scripted login in v2 frames, "
         "then pongs for control pings and the routed echo service"},
        {"GET", "/agenthealth/healthsocket/{id}/{id}",
         "the health channel: WebSocket upgrade without a token, the scripted login in HealthMsg frames, "
         "then the health reports recorded; pongs as scripted"},
        {"GET", "/agenthealth/connectiontestsocket/{id}/{id}",
         "the connection test: as the health channel; the collector closes it after the login and a pong"},
        {"GET", "/recovery/{id}",
         "the recovery script download (and {id}.sig, its signature): as published with --recovery-script, "
         "else 404; no token"},
        {"POST", "/agents/ping/{id}.json",
         "the watchdog's machine diagnostics: the signed token checked, the document recorded, answered with "
         "the settings of --machine-ping-answer (none: an empty 200)"},
        {"PUT", "any path", "object store: the AWS-style signature checked, the object recorded, 200 or 403"},
        {"GET", "any other path", "WebSocket upgrade with the signed token, then the scripted login and the echo"},
    };
    return paths;
}

} // namespace cloudsim
