#pragma once
// The agent's three inbound allow rules, "Kesto TCP", "Kesto UDP" and
// "Kesto ICMP", kept through the firewall backend. Creation removes each rule
// of the same name first, so repeated runs leave exactly one rule per name.
// Nothing is thrown or returned: creation failures are warnings in the log,
// removal failures console messages.

#include "platform/FirewallBackend.h"

#include <string>

// Removes and re-creates the three rules; the TCP and UDP rules name the
// application path.
void createFirewallRules(const std::string& applicationPath);

// Removes the three rules by name.
void removeFirewallRules();

// A rule with the settings all three share. Returns 0.
int createFirewallRule(FirewallRule& rule, int protocol, const std::string& name, const std::string& description);
