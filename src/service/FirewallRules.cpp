#include "service/FirewallRules.h"

#include "agentlib/core/Log.h"

#include <cstdio>

namespace {

const char* const kTcpRule = "Kesto TCP";
const char* const kUdpRule = "Kesto UDP";
const char* const kIcmpRule = "Kesto ICMP";
const char* const kTcpPorts = "21,50100-50120";
const char* const kUdpPorts = "69,514,1900,5353,2055,2056,4432,4739,6343,9995,9996";

void warn(const std::string& text, int code) {
    if (logLevel() >= 4) log(4, text + std::to_string(code));
}

void removeRule(FirewallBackend& backend, const std::string& name) {
    const int code = backend.remove(name);
    if (code != 0) {
        std::printf("INetFwRules::Remove failed: 0x%08lx\n", static_cast<unsigned long>(code));
        std::fflush(stdout);
    }
}

void replaceRule(FirewallBackend& backend, FirewallRule& rule, const std::string& kind) {
    removeRule(backend, rule.name);
    const int code = backend.add(rule);
    if (code != 0) warn("Firewall Rule Add for " + kind + " exception failed: ", code);
}

}  // namespace

int createFirewallRule(FirewallRule& rule, int protocol, const std::string& name, const std::string& description) {
    rule = FirewallRule();
    rule.name = name;
    rule.description = description;
    rule.protocol = protocol;
    rule.direction = 1;
    rule.grouping = "Kesto";
    rule.profiles = 0x7FFFFFFF;
    rule.action = 1;
    rule.enabled = true;
    return 0;
}

void createFirewallRules(const std::string& applicationPath) {
    const auto backend = firewallBackend();
    if (const int code = backend->open(); code != 0) {
        warn("get_Rules failed: ", code);
        return;
    }
    // A failure of one rule does not stop the others.
    FirewallRule tcp;
    if (const int code = createFirewallRule(tcp, 6, kTcpRule, "Inbound TCP ports for the Kesto Service"); code != 0) {
        warn("CoCreateInstance for TCP exception failed: ", code);
    } else {
        tcp.applicationName = applicationPath;
        tcp.localPorts = kTcpPorts;
        replaceRule(*backend, tcp, "TCP");
    }
    FirewallRule udp;
    if (const int code = createFirewallRule(udp, 17, kUdpRule, "Inbound UDP ports for the Kesto Service"); code != 0) {
        warn("CoCreateInstance for UDP exception failed: ", code);
    } else {
        udp.applicationName = applicationPath;
        udp.localPorts = kUdpPorts;
        replaceRule(*backend, udp, "UDP");
    }
    FirewallRule icmp;
    if (const int code = createFirewallRule(icmp, 1, kIcmpRule, "Inbound ICMP types for the Kesto Service");
        code != 0) {
        warn("CoCreateInstance for ICMP exception failed: ", code);
    } else {
        icmp.icmpTypesAndCodes = "3:3";
        replaceRule(*backend, icmp, "ICMP");
    }
}

void removeFirewallRules() {
    const auto backend = firewallBackend();
    if (const int code = backend->open(); code != 0) {
        std::printf("get_Rules failed: 0x%08lx\n", static_cast<unsigned long>(code));
        std::fflush(stdout);
        return;
    }
    for (const char* name : {kTcpRule, kUdpRule, kIcmpRule}) removeRule(*backend, name);
}
