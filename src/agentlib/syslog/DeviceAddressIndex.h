#pragma once
// Finds the device a datagram belongs to: the lowest device id whose address
// list holds the source address, exactly as a scan of the device table in id
// order would, without the scan. Rebuilt whenever the table changes (the
// cloud's device statuses are rare, datagrams are not).

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "agentlib/syslog/RavlinDevice.h"

namespace ravlin {

class DeviceAddressIndex {
public:
    void rebuild(std::map<int64_t, DevicePtr> const& devices);
    // The owning device or nullptr. Borrowed from the table given to rebuild.
    Device* find(InetAddr const& source) const;

private:
    // Listed addresses with no port, prefix length or host name: the only
    // ones a port-less datagram source can equal, keyed by address bytes.
    std::unordered_map<std::string, Device*> m_byAddress;
    // The devices in id order, for a source that carries one of those
    // fields: the scan then gives the answer.
    std::map<int64_t, DevicePtr> const* m_devices = nullptr;
};

}  // namespace ravlin
