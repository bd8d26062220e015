#pragma once
// The host interface the cloud-link tests present as the collector's
// identity, whatever interfaces the machine has.

#include <string>
#include <vector>

#include <Poco/Net/IPAddress.h>

#include "agentlib/cloud/NetworkInterfaces.h"

// eth0, up, 10.20.30.40/24, MAC 02-42-ac-11-00-02.
inline std::vector<HostInterface> fixedTestInterfaces() {
    HostInterface eth;
    eth.name = "eth0";
    eth.up = true;
    eth.hardwareAddress = std::string("\x02\x42\xac\x11\x00\x02", 6);
    eth.addresses.push_back({Poco::Net::IPAddress("10.20.30.40"), Poco::Net::IPAddress("255.255.255.0")});
    return {eth};
}
