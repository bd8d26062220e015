#pragma once
// Finds the device a datagram belongs to: the lowest device id whose address
// list holds the source address, exactly as a scan of the device table in id
// order would, without the scan. Rebuilt whenever the table changes (the
// cloud's device statuses are rare, datagrams are not).
//
// Every datagram asks it, with up to tens of thousands of devices, so the
// common question (address bytes of up to 16, no other field) is answered
// from one flat open-addressed table: a probe touches one or two cache lines
// instead of a hash node, a string and its heap bytes. The printed form of
// each address comes from its device, so that forwarding needs no formatting.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agentlib/syslog/RavlinDevice.h"

namespace ravlin {

class DeviceAddressIndex {
public:
    struct Match {
        Device* device = nullptr;
        // The address as toString prints it without port; borrowed.
        std::string const* text = nullptr;
    };

    void rebuild(std::map<int64_t, DevicePtr> const& devices);
    // The owning device or nullptr. Borrowed from the table given to rebuild.
    Device* find(InetAddr const& source) const;
    // The owner of a source that is only address bytes (no prefix length, no
    // host name; a port is ignored), with the address's printed form.
    Match findAddress(std::string_view addressBytes) const;

private:
    struct Key {
        uint64_t low = 0;
        uint64_t high = 0;
        uint32_t length = 0;
        bool operator==(Key const& other) const {
            return low == other.low && high == other.high && length == other.length;
        }
    };
    struct Slot {
        Key key;
        Device* device = nullptr;  // nullptr: empty
        std::string const* text = nullptr;
    };
    static constexpr size_t kMaxKeyBytes = 16;
    static Key keyOf(std::string_view bytes);
    static uint64_t hashOf(Key const& key);

    void insert(std::string const& bytes, Device* device, std::string const* text);

    // Listed addresses with no port, prefix length or host name: the only
    // ones a port-less datagram source can equal. Up to 16 bytes in the flat
    // table (a power of two, at most half full), longer ones in the map.
    std::vector<Slot> m_slots;
    std::unordered_map<std::string, Match> m_long;
    size_t m_count = 0;
    // The devices in id order, for a source that carries one of those
    // fields: the scan then gives the answer.
    std::map<int64_t, DevicePtr> const* m_devices = nullptr;
};

}  // namespace ravlin
