#pragma once
// The host firewall as the service sees it: a collection of named inbound
// rules that can be added and removed by name. Like the Windows collection it
// stands in for, adding does not replace a rule of the same name; removing
// removes every rule of that name and succeeds when there is none.

#include <memory>
#include <string>
#include <vector>

struct FirewallRule {
    std::string name;
    std::string description;
    int protocol = 0;           // 6 TCP, 17 UDP, 1 ICMPv4
    int direction = 1;          // 1 inbound
    std::string grouping;
    int profiles = 0x7FFFFFFF;  // every profile
    int action = 1;             // 1 allow
    bool enabled = true;
    std::string applicationName;    // empty: any program
    std::string localPorts;         // "21,50100-50120"
    std::string icmpTypesAndCodes;  // "3:3"

    bool operator==(const FirewallRule&) const = default;
};

class FirewallBackend {
public:
    virtual ~FirewallBackend() = default;
    // Readies the collection; 0 or an errno value.
    virtual int open() = 0;
    // 0 or an errno value.
    virtual int add(const FirewallRule& rule) = 0;
    virtual int remove(const std::string& name) = 0;
    virtual std::vector<FirewallRule> rules() = 0;
};

// The installed backend, else the rule store under firewallStateFolder().
std::shared_ptr<FirewallBackend> firewallBackend();
void setFirewallBackend(std::shared_ptr<FirewallBackend> backend);

// $KESTO_STATE_DIR/firewall, else /var/lib/kesto/firewall.
std::string firewallStateFolder();
