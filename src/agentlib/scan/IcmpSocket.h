#pragma once
// The ping worker's one socket. A raw IPv4 ICMP socket needs CAP_NET_RAW;
// without it the worker falls back to the kernel's ping socket (echo only,
// replies without IP header, identifiers chosen by the kernel) when the
// process's group may use it, and else has no socket at all.

#include <Poco/Net/RawSocket.h>

#include <memory>
#include <string>

enum class IcmpSocketMode { Raw, EchoOnly, None };

struct IcmpChannel {
    std::shared_ptr<Poco::Net::RawSocket> socket;  // empty for None
    IcmpSocketMode mode = IcmpSocketMode::None;
    std::string problem;  // why the raw socket could not be had; empty for Raw
};

// Non-blocking. Never throws.
IcmpChannel openIcmpChannel();
