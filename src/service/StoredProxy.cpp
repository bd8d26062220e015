#include "service/StoredProxy.h"

#include "service/AgentRegistry.h"

StoredProxy readStoredProxy() {
    StoredProxy proxy;
    proxy.type = getRegistryString("proxy-type");
    if (proxy.type.empty()) return proxy;
    proxy.host = getRegistryString("proxy-host");
    proxy.port = getRegistryString("proxy-port");
    if (proxy.type == "basic") {
        proxy.user = getRegistryString("proxy-user");
        proxy.password = getRegistryString("proxy-pass");
    }
    return proxy;
}

std::string describeStoredProxy(const StoredProxy& proxy, const std::string& none) {
    if (proxy.type.empty()) return none;
    return proxy.host + ":" + proxy.port + " (" + proxy.type + ")";
}
