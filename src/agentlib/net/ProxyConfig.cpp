#include "agentlib/net/ProxyConfig.h"

#include <Poco/Net/HTTPClientSession.h>

#include <string>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageException.h"

void applyProxyConfig(Poco::Net::HTTPClientSession& session) {
    try {
        Config& configuration = config();
        // No proxy is the usual case: an absent type means direct, silently.
        std::string type;
        if (!configuration.tryGetString("proxy-type", type) || type.empty()) return;
        std::string host = configuration.getString("proxy-host");
        int port = std::stoi(configuration.getString("proxy-port"));
        session.setProxy(host, static_cast<Poco::UInt16>(port));
        if (type == "basic") {
            std::string user = configuration.getString("proxy-user");
            std::string password = configuration.getString("proxy-pass");
            session.setProxyCredentials(user, password);
        }
    } catch (const StorageException& error) {
        // The text names the missing key only.
        log(3, std::string("Error retrieving proxy config: ") + error.what());
    }
}
