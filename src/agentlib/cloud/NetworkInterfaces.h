#pragma once
// The machine's IPv4 interfaces as the cloud identifies the collector by
// them, and the primary one: the first with a private address, else the
// first listed. Each listing stores the primary's values in the
// configuration ("kesto-ipv4-address", "kesto-ipv4-subnet",
// "kesto-mac-address") for the status console.

#include <functional>
#include <string>
#include <vector>

#include <Poco/Net/IPAddress.h>

struct NetworkInterfaceInfo {
    std::string name;
    Poco::Net::IPAddress address;
    int prefix = 0;
    // Lowercase two-digit hex bytes joined by "-"; empty without a hardware address.
    std::string mac;
    bool up = false;
};

// One interface as the system reports it, before the choice of address.
struct HostInterface {
    struct Address {
        Poco::Net::IPAddress address;
        Poco::Net::IPAddress mask;
    };
    std::string name;
    bool loopback = false;
    bool up = false;
    std::string hardwareAddress; // raw bytes
    std::vector<Address> addresses; // in the system's order
};

using InterfaceSource = std::function<std::vector<HostInterface>()>;

// The machine's interfaces (getifaddrs), down ones included, in the system's order.
std::vector<HostInterface> machineInterfaces();

// Replaces where the listing reads interfaces from; an empty source restores
// the machine's. For tests.
void setInterfaceSource(InterfaceSource source);

void listInterfaces(std::vector<NetworkInterfaceInfo>& out, int& primary);
std::vector<NetworkInterfaceInfo> allInterfaces();
bool primaryInterface(NetworkInterfaceInfo& out);
std::string defaultInterfacesName();

// "aa-bb-…" of raw hardware-address bytes.
std::string macText(const std::string& hardwareAddress);
