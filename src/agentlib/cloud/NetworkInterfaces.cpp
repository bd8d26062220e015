#include "agentlib/cloud/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

std::mutex g_sourceMutex;
InterfaceSource g_source;

InterfaceSource currentSource() {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    return g_source ? g_source : InterfaceSource(machineInterfaces);
}

bool isPrivate(const Poco::Net::IPAddress& address) {
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return bytes[0] == 10 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168);
}

bool isLinkLocal(const Poco::Net::IPAddress& address) {
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return bytes[0] == 169 && bytes[1] == 254;
}

int prefixLength(const Poco::Net::IPAddress& mask) { return static_cast<int>(mask.prefixLength()); }

} // namespace

std::string macText(const std::string& hardwareAddress) {
    std::string text;
    for (unsigned char byte : hardwareAddress) {
        char part[4];
        std::snprintf(part, sizeof(part), "%02x", static_cast<unsigned>(byte));
        if (!text.empty()) text += '-';
        text += part;
    }
    return text;
}

std::vector<HostInterface> machineInterfaces() {
    std::vector<HostInterface> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    std::map<std::string, size_t> byName;
    auto entryFor = [&](const ifaddrs* entry) -> HostInterface& {
        auto found = byName.find(entry->ifa_name);
        if (found != byName.end()) return result[found->second];
        byName.emplace(entry->ifa_name, result.size());
        HostInterface& added = result.emplace_back();
        added.name = entry->ifa_name;
        return added;
    };
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        HostInterface& host = entryFor(entry);
        host.loopback = host.loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        host.up = host.up || (entry->ifa_flags & IFF_UP) != 0;
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (link->sll_halen > 0 && link->sll_halen <= sizeof(link->sll_addr)) {
                host.hardwareAddress.assign(reinterpret_cast<const char*>(link->sll_addr), link->sll_halen);
            }
        } else if (entry->ifa_addr->sa_family == AF_INET && entry->ifa_netmask != nullptr) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            host.addresses.push_back({Poco::Net::IPAddress(&address->sin_addr, sizeof(in_addr)),
                                      Poco::Net::IPAddress(&mask->sin_addr, sizeof(in_addr))});
        }
    }
    ::freeifaddrs(list);
    return result;
}

void setInterfaceSource(InterfaceSource source) {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    g_source = std::move(source);
}

void listInterfaces(std::vector<NetworkInterfaceInfo>& out, int& primary) {
    primary = -1;
    if (simulatedBehavior()) return;
    const size_t first = out.size();
    for (const HostInterface& host : currentSource()()) {
        if (host.loopback) continue;
        const HostInterface::Address* taken = nullptr;
        for (const HostInterface::Address& candidate : host.addresses) {
            if (candidate.address.family() != Poco::Net::IPAddress::IPv4) continue;
            if (isPrivate(candidate.address)) {
                taken = &candidate;
                break;
            }
            if (taken == nullptr && !isLinkLocal(candidate.address)) taken = &candidate;
        }
        if (taken == nullptr) continue;
        NetworkInterfaceInfo& info = out.emplace_back();
        info.name = host.name;
        info.address = taken->address;
        info.prefix = prefixLength(taken->mask);
        info.mac = macText(host.hardwareAddress);
        info.up = host.up;
        if (primary < 0 && isPrivate(info.address)) primary = static_cast<int>(out.size() - 1);
    }
    if (out.size() == first) return;
    if (primary < 0) primary = static_cast<int>(first);
    const NetworkInterfaceInfo& chosen = out[static_cast<size_t>(primary)];
    const std::string prefix = std::to_string(chosen.prefix);
    if (logLevel() > 6) {
        log(7, "Kesto-IPv4-Address: " + chosen.address.toString());
        log(7, "Kesto-IPv4-Subnet: " + prefix);
        log(7, "Kesto-MAC-Address: " + chosen.mac);
        log(7, "Kesto-Agent-Interfaces: " + defaultInterfacesName());
    }
    try {
        // Into the process-wide configuration, beneath any layer the calling
        // actor added: such a layer (the agent's domain prefix) holds no home
        // for these keys, and the status console reads them from below.
        Config& configuration = Config::global();
        configuration.set("kesto-ipv4-address", chosen.address.toString());
        configuration.set("kesto-ipv4-subnet", prefix);
        configuration.set("kesto-mac-address", chosen.mac);
    } catch (const std::exception& error) {
        // Only the status console misses them; the listing stands.
        if (logLevel() >= 4) log(4, std::string("interface values not stored: ") + error.what());
    }
}

std::vector<NetworkInterfaceInfo> allInterfaces() {
    std::vector<NetworkInterfaceInfo> out;
    int primary = -1;
    listInterfaces(out, primary);
    return out;
}

bool primaryInterface(NetworkInterfaceInfo& out) {
    std::vector<NetworkInterfaceInfo> list;
    int primary = -1;
    listInterfaces(list, primary);
    if (primary < 0) return false;
    out = list[static_cast<size_t>(primary)];
    return true;
}

std::string defaultInterfacesName() { return "KestoDefault"; }
