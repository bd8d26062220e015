#pragma once
// The tenant the collector serves: the operator's text (a domain prefix or a
// URL) turned into the stored tenant URL, and the built-in test tenant.

#include <string>
#include <vector>

// The service's tenant domain suffixes in the order they are matched: hotfix,
// staging, test, production. A bare prefix is completed with the last one.
const std::vector<std::string>& tenantDomainSuffixes();

// The tenant URL for the operator's text, or "" when the text is neither an
// http(s) URL nor a prefix of a-z, 0-9 and '_' (after lower-casing).
std::string tenantUrlFromText(const std::string& text);

// Stores tenantUrlFromText's result as tenant-url and, when the tenant
// changes, deletes tenant-secret (a secret belongs to one tenant). A refused
// text prints "That's not a valid tenant domain URL or domain prefix…", a
// plain-http URL of another machine says it must be https; both answer false.
// A failed write prints "Could not set registry entry tenant-url" and ends
// the process (1).
bool normalizeTenantUrl(const std::string& text);

// A plain-http tenant URL whose host is not a loopback address: the cloud
// link would run the cloud's commands for whoever answers on the way.
bool isCleartextTenantRefused(const std::string& url);

// The plain-http tenant and the secret that -test points the collector at:
// the settings WindowsService.test-tenant-url and .test-tenant-secret (the
// main registry key first, then the built-in defaults).
std::string testTenantUrl();
std::string testTenantSecret();
