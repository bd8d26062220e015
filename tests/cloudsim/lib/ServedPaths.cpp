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
        {"GET", "any other path", "WebSocket upgrade with the signed token, then the scripted login and the echo"},
    };
    return paths;
}

} // namespace cloudsim
