#include "agentlib/net/InetAddrText.h"

#include <ostream>
#include <sstream>

#include "agent/v1/nmap.pb.h"
#include "agentlib/net/PocoHelpers.h"

std::ostream& operator<<(std::ostream& stream, InetAddr const& address) {
    std::ios_base::fmtflags saved = stream.flags();
    stream << std::dec;
    if (address.has_hostname()) {
        stream << address.hostname();
    } else {
        const std::string& bytes = address.addr();
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) stream << '.';
            stream << static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
        }
    }
    if (address.has_port()) stream << ':' << address.port();
    if (address.has_mask()) stream << '/' << address.mask();
    stream.flags(saved);
    return stream;
}

// The printer's text built directly: the flow collector prints every
// forwarded datagram's exporter, and a string stream (its locale and buffers)
// cost more than the rest of the collector's work on the datagram.
std::string toString(InetAddr const& address) {
    std::string text;
    if (address.has_hostname()) {
        text = address.hostname();
    } else {
        const std::string& bytes = address.addr();
        text.reserve(bytes.size() * 4 + 18);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) text += '.';
            text += std::to_string(static_cast<unsigned char>(bytes[i]));
        }
    }
    if (address.has_port()) {
        text += ':';
        text += std::to_string(address.port());
    }
    if (address.has_mask()) {
        text += '/';
        text += std::to_string(address.mask());
    }
    return text;
}

bool operator<(InetAddr const& left, InetAddr const& right) {
    // std::string compares chars, which may be signed; compare as bytes.
    const std::string& a = left.addr();
    const std::string& b = right.addr();
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    if (left.port() != right.port()) return left.port() < right.port();
    return left.mask() < right.mask();
}

bool operator==(InetAddr const& left, InetAddr const& right) {
    return left.addr() == right.addr() && left.port() == right.port() && left.mask() == right.mask() &&
           left.hostname() == right.hostname();
}

void printAddressState(std::ostream& stream, NmapPingResult const& result) {
    // A result for an address that is no IP address (refused at once by the
    // ping worker) still gets its line.
    size_t length = result.address().addr().size();
    if (length == 4 || length == 16) {
        stream << toIPAddress(result.address()).toString();
    } else {
        stream << "?";
    }
    switch (result.status()) {
        case NmapPingResult::ONLINE:
            stream << "(on) ";
            break;
        case NmapPingResult::OFFLINE:
            stream << "(off) ";
            break;
        case NmapPingResult::FAILED:
            stream << "(f" << result.failure() << ") ";
            break;
        default:
            break;
    }
}
