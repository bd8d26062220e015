#pragma once
// Obtains the tenant secret from the tenant's bootstrap resource with the
// operator's login e-mail and API key (HTTP Basic), through the configured
// proxy, following the tenant's redirects.

#include <Poco/URI.h>

#include <string>

// The secret. Returns only on success: every failure prints its message and
// ends the process with status 1, storing nothing.
std::string provisionTenantSecret(const std::string& email, const std::string& apiKey);

// What to do with the next hop of the request: the operator's credentials go
// only to the host they were typed for, never over a downgrade to plain http,
// and plain http is used only towards loopback or the test tenant.
struct HopPolicy {
    bool allowed = true;
    bool sendCredentials = true;
    std::string refusal;  // why not, when not allowed
};

// `first` is the request URL built from the tenant URL, `previous` the URL
// that answered with the redirect (equal to `first` for the first request).
HopPolicy provisioningHopPolicy(const Poco::URI& first, const Poco::URI& previous, const Poco::URI& next);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);
