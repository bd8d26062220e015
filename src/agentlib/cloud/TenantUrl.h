#pragma once
// Tenant URLs and the domain messages that add, remove and shut down the
// agents of a tenant domain.

#include <memory>
#include <string>

#include "agentlib/actor/Message.h"

// With an empty prefix: the first label of the URL's host ("abc" of
// "https://abc.example.com/x"), or "" when the URL has no such label. With a
// prefix: the URL with that label replaced, or the URL unchanged.
std::string replaceTenantPrefix(char const* url, std::string const& prefix);

// `baseUrl` with the first label of its host replaced by `domain`; "" for an
// empty domain. Throws std::out_of_range when the host has no ".".
std::string tenantUrlForDomain(std::string const& baseUrl, std::string const& domain);

// An internal `domain_info` message (id and gate session -1001); `op` is one
// of DomainInfo::ADD_DOMAIN, REMOVE_DOMAIN, SHUTDOWN_CHILDREN.
std::shared_ptr<Message> makeDomainInfoMessage(int op, std::string const& domain, std::string const& secret,
                                               std::string const& parent, std::string const& parentUuid);
// The same for the tenant's own domain: no parent.
std::shared_ptr<Message> makeRootDomainInfoMessage(int op, std::string const& domain, std::string const& secret);
