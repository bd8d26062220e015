#include "agentlib/scan/ScanRange.h"

#include <algorithm>
#include <limits>

#include "agentlib/schemas/DebugString.h"

namespace {

// 1 << ((32 - prefix) mod 32) in 32-bit arithmetic, computed without a shift
// by 32 or more for any prefix, negative ones included.
uint32_t blockSizeOf(int32_t prefix) {
    uint32_t shift = (32u - static_cast<uint32_t>(prefix)) & 31u;
    return uint32_t{1} << shift;
}

bool readIpv4(const std::string& bytes, uint32_t& out) {
    if (bytes.size() != 4) return false;
    out = (uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
          (uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
          (uint32_t{static_cast<unsigned char>(bytes[2])} << 8) | uint32_t{static_cast<unsigned char>(bytes[3])};
    return true;
}

[[noreturn]] void invalid(const NmapScan& scan) {
    throw ScanRange::Exception("ScanRange: invalid scan: " + shortDebugString(scan, 0));
}

}  // namespace

ScanRange::ScanRange(const NmapScan& scan) {
    const InetAddr& subnet = scan.subnet();
    uint32_t address = 0;
    if (subnet.mask() > 32 || !readIpv4(subnet.addr(), address)) invalid(scan);
    m_prefix = subnet.mask();
    uint32_t size = blockSizeOf(m_prefix);
    m_first = address & (0u - size);
    m_end = m_first + size;
    // Prefix 0 reads as 1 << 0: one address, as the block rule says.
    m_blockSize = size;
    uint32_t originalSize = blockSizeOf(scan.original_mask_size());
    m_network = m_first & (0u - originalSize);
    m_broadcast = m_network + originalSize - 1u;
    m_excluded.reserve(static_cast<size_t>(scan.excluded_ip_range_size()));
    for (const InetRange& range : scan.excluded_ip_range()) {
        uint32_t start = 0;
        uint32_t end = 0;
        if (!readIpv4(range.start().addr(), start) || !readIpv4(range.end().addr(), end)) invalid(scan);
        // A pair with its start above its end contains nothing.
        if (start <= end) m_excluded.emplace_back(start, end);
    }
    mergeExcluded();
}

// Sorted and merged, the pairs answer "is this address excluded" by a binary
// search, and iteration leaps over a whole pair at once: a request excluding
// most of a large block, or sending many pairs, costs the pairs, not the
// addresses times the pairs.
void ScanRange::mergeExcluded() {
    std::sort(m_excluded.begin(), m_excluded.end());
    size_t kept = 0;
    for (const auto& pair : m_excluded) {
        if (kept > 0) {
            auto& last = m_excluded[kept - 1];
            bool touches = pair.first <= last.second ||
                           (last.second != std::numeric_limits<uint32_t>::max() && pair.first == last.second + 1);
            if (touches) {
                last.second = std::max(last.second, pair.second);
                continue;
            }
        }
        m_excluded[kept++] = pair;
    }
    m_excluded.resize(kept);
}

const std::pair<uint32_t, uint32_t>* ScanRange::excludedPairOf(uint32_t address) const {
    auto after = std::upper_bound(m_excluded.begin(), m_excluded.end(), address,
                                  [](uint32_t a, const std::pair<uint32_t, uint32_t>& pair) { return a < pair.first; });
    if (after == m_excluded.begin()) return nullptr;
    const auto& pair = *(after - 1);
    return address <= pair.second ? &pair : nullptr;
}

bool ScanRange::isNetworkOrBroadcast(uint32_t address) const {
    return static_cast<uint32_t>(m_prefix) <= 30u && (address == m_network || address == m_broadcast);
}

bool ScanRange::isHost(uint32_t address) const {
    return !isNetworkOrBroadcast(address) && excludedPairOf(address) == nullptr;
}

bool ScanRange::contains(uint32_t address) const {
    if (!isHost(address)) return false;
    // m_end wraps to 0 for a block ending at 255.255.255.255.
    return address - m_first < m_blockSize;
}

ScanRange::iterator::iterator(const ScanRange* range, uint32_t address, bool atEnd)
    : m_range(range), m_address(address), m_atEnd(atEnd) {
    if (!m_atEnd) skipNonHosts();
}

void ScanRange::iterator::skipNonHosts() {
    while (!m_atEnd) {
        if (const auto* pair = m_range->excludedPairOf(m_address)) {
            // The pair holds the current address, so its end lies at or above
            // it and inside the address space: the offset cannot wrap.
            if (uint64_t{pair->second - m_range->m_first} + 1 >= m_range->m_blockSize) {
                m_atEnd = true;
            } else {
                m_address = pair->second + 1;
            }
        } else if (m_range->isNetworkOrBroadcast(m_address)) {
            ++m_address;
            if (m_address == m_range->m_end) m_atEnd = true;
        } else {
            return;
        }
    }
}

ScanRange::iterator& ScanRange::iterator::operator++() {
    ++m_address;
    if (m_address == m_range->m_end) {
        m_atEnd = true;
    } else {
        skipNonHosts();
    }
    return *this;
}

uint32_t subnetNetwork(const InetAddr& subnet) {
    NmapScan scan;
    *scan.mutable_subnet() = subnet;
    return ScanRange(scan).network();
}

std::string ipv4Bytes(uint32_t address) {
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(address >> 24);
    bytes[1] = static_cast<char>(address >> 16);
    bytes[2] = static_cast<char>(address >> 8);
    bytes[3] = static_cast<char>(address);
    return bytes;
}
