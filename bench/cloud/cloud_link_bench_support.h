#pragma once
// What every benchmark of the cloud link against the test cloud sets up
// before its actor system starts: the link's actor kinds, a fixed
// non-loopback interface (the link refuses to connect without one) and
// settings that connect at once.

#include <csignal>
#include <vector>

#include <Poco/Net/IPAddress.h>

#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/net/NetworkSecurity.h"
#include "../net/session_bench_support.h"

inline void prepareCloudLinkBench(SessionBenchSystem& system) {
    std::signal(SIGPIPE, SIG_IGN);
    initNetworkSecurity();
    registerCloudLinkProps();
    setInterfaceSource([] {
        HostInterface eth;
        eth.name = "eth0";
        eth.addresses.push_back({Poco::Net::IPAddress("10.1.1.1"), Poco::Net::IPAddress("255.255.255.0")});
        return std::vector<HostInterface>{eth};
    });
    system.set("proxy-type", "");
    system.set("min-backoff-skew", "0");
    system.set("max-backoff-skew", "0");
    system.set("agent-type", "Bench");
    // The identity headers carry the version; without it the link throws
    // before its first connection attempt.
    system.set("build-version", "9.8.7654");
}
