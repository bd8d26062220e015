#pragma once
// Process-wide network start-up: the TLS library, the two TLS client
// contexts (verifying and not), the TLS manager's client defaults and the SSH
// library. Run once at process start, before any actor exists.

#include <Poco/Net/Context.h>

// The start-up sequence; further calls do nothing. Ends the process when the
// built-in CA bundle cannot be read or parsed.
void initNetworkSecurity();

// New references to the contexts; initNetworkSecurity must have run.
// The verifying one checks the server's chain against the built-in CA bundle
// and the TLS library's default paths (which honour SSL_CERT_FILE and
// SSL_CERT_DIR); it is also the TLS manager's default client context.
Poco::Net::Context::Ptr clientContextVerifying();
Poco::Net::Context::Ptr clientContextNoVerify();

// The cipher list of both contexts. Anonymous and null suites are excluded:
// a peer without a certificate would otherwise pass the host-name check.
extern const char* const kClientCipherList;
