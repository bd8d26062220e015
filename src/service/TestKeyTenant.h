#pragma once
// A build that trusts the committed test keys installs only against a tenant
// on this machine: pointed at a real tenant it would run anything signed
// with keys whose private halves are public.

#include <string>

// True when the URL's host is a loopback address or "localhost".
bool isLoopbackUrl(const std::string& url);

// Ends the command with status 1 and a reason when this is a test-key build
// and the tenant is not on loopback.
void refuseTestKeysBeyondLoopback(const std::string& tenantUrl);
