#pragma once
// Obtains the tenant secret from the tenant's bootstrap resource with the
// operator's login e-mail and API key (HTTP Basic), through the stored
// proxy, following the tenant's redirects by the rule of HttpExchange (the
// login stays with the tenant's host and never goes over plain http beyond
// loopback and the test tenant).

#include <string>

// The secret. Returns only on success: every failure prints its message and
// ends the process with status 1, storing nothing.
std::string provisionTenantSecret(const std::string& email, const std::string& apiKey);
