#pragma once
// The IPv4 hosts one discovery request covers: the block of the scan subnet,
// less the network and broadcast addresses of the original subnet and less
// the excluded ranges. Hosts are computed while iterating; nothing per host
// is stored. All addresses are host-order numbers.

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/v1/common.pb.h"
#include "agent/v1/nmap.pb.h"

class ScanRange {
public:
    class Exception : public std::runtime_error {
    public:
        explicit Exception(const std::string& what) : std::runtime_error(what) {}
    };

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = uint32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint32_t*;
        using reference = uint32_t;

        iterator() = default;
        iterator(const ScanRange* range, uint32_t address, bool atEnd);
        uint32_t operator*() const { return m_address; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const {
            return m_atEnd == other.m_atEnd && (m_atEnd || m_address == other.m_address);
        }

    private:
        void skipNonHosts();
        const ScanRange* m_range = nullptr;
        uint32_t m_address = 0;
        bool m_atEnd = true;
    };

    // Throws Exception for a subnet mask above 32, a subnet address that is
    // not 4 bytes (an unset subnet included) and an excluded bound whose
    // address is not 4 bytes: dropping such a pair would probe addresses the
    // request asked to leave alone.
    explicit ScanRange(const NmapScan& scan);

    iterator begin() const { return iterator(this, m_first, false); }
    iterator end() const { return iterator(this, m_end, true); }

    // A host by the host rule and inside the block.
    bool contains(uint32_t address) const;
    // Addresses in the block (1 to 2^32), before skipping any: a bound on the
    // number of hosts that costs nothing to compute.
    uint64_t blockSize() const { return m_blockSize; }

    uint32_t first() const { return m_first; }
    uint32_t network() const { return m_network; }
    uint32_t broadcast() const { return m_broadcast; }

private:
    void mergeExcluded();
    const std::pair<uint32_t, uint32_t>* excludedPairOf(uint32_t address) const;
    bool isNetworkOrBroadcast(uint32_t address) const;
    bool isHost(uint32_t address) const;

    int32_t m_prefix;
    uint32_t m_first;
    uint32_t m_end;
    uint32_t m_network;
    uint32_t m_broadcast;
    // Excluded pairs, both bounds inclusive: sorted, merged, none empty.
    std::vector<std::pair<uint32_t, uint32_t>> m_excluded;
    uint64_t m_blockSize;
};

// The subnet's network address (host bits of its mask cleared; mask 0 leaves
// the address as it is), host order. Throws ScanRange::Exception as the
// constructor does.
uint32_t subnetNetwork(const InetAddr& subnet);

// 4 network-order bytes of a host-order address, and back.
std::string ipv4Bytes(uint32_t address);
