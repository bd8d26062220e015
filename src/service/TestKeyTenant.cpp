#include "service/TestKeyTenant.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "agentlib/core/Fatal.h"
#include "agentlib/core/TestKeyBuild.h"
#include "service/HttpExchange.h"

bool isLoopbackUrl(const std::string& url) {
    std::string host;
    try {
        host = Poco::URI(url).getHost();
    } catch (const Poco::Exception&) {
        return false;
    }
    return isLoopbackHost(host);
}

void refuseTestKeysBeyondLoopback(const std::string& tenantUrl) {
    if (!builtWithTestKeys() || isLoopbackUrl(tenantUrl)) return;
    fatal(1,
          "This build trusts the test keys committed with its source, so it installs only against a tenant on "
          "this machine, not %s. Build the collector with scripts/run.sh or with your own keys "
          "(KESTO_PUBKEY_DIR).\n",
          tenantUrl.c_str());
}
