#pragma once
// The proxy the installer stored in the main registry key: read in one place
// for provisioning, the status console and the machine report.

#include <string>

struct StoredProxy {
    std::string type;  // "" when no proxy is configured
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};

// The stored values as they stand, unchecked; host and port are read only
// when a type is set, the login only for "basic".
StoredProxy readStoredProxy();

// "host:port (type)", or `none` without a proxy. Never the login: the
// screens and reports that show it are read by people who must not see it.
std::string describeStoredProxy(const StoredProxy& proxy, const std::string& none);
