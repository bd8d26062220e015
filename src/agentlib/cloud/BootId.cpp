#include "agentlib/cloud/BootId.h"

#include <cstdio>
#include <exception>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"

std::string randomUuid() {
    unsigned char bytes[16];
    Auth::randomBytes(bytes, sizeof(bytes));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = Auth::toHex(bytes, sizeof(bytes));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string bootUuid() {
    static const std::string id = [] {
        std::string drawn = randomUuid();
        SYSTEM_ASSERT(isUuid(drawn));
        try {
            // The process's own configuration, whose unknown keys go to the
            // main registry key: the watchdog's machine diagnostics read the
            // id there. An agent actor's configuration, with the agent's own
            // layer over it, takes no key it does not already hold.
            Config::global().set("bootUUID", drawn);
        } catch (const std::exception&) {
            // The link sends the id from memory; only the diagnostics miss it.
        }
        return drawn;
    }();
    return id;
}
