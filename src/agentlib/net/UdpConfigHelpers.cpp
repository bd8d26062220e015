#include "agentlib/net/UdpConfigHelpers.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

int levelFor(const char* switchKey) { return udpConfigInt(switchKey, 0) != 0 ? 6 : 7; }

}  // namespace

bool udpLogWanted(const char* switchKey) { return logLevel() >= levelFor(switchKey); }

void udpLog(const char* switchKey, const std::string& text) {
    int level = levelFor(switchKey);
    if (logLevel() >= level) log(level, text);
}

bool udpPortListed(const char* key, int port) {
    std::string list;
    if (!config().tryGetString(key, list)) return false;
    const std::string wanted = std::to_string(port);
    Poco::StringTokenizer items(list, ",", Poco::StringTokenizer::TOK_TRIM);
    for (const std::string& item : items) {
        if (item == wanted) return true;
    }
    return false;
}

int udpConfigInt(const char* key, int fallback) {
    return getConfigIntOr(key, fallback);
}
