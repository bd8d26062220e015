#pragma once
// What a UDP port probe sends: a request the usual service on that port
// answers (NTP, SNMPv3 discovery, DNS server status), or a short marker.

#include <string>

// Chosen by the port number as the request gave it, before it is cut to 16
// bits for the socket.
const std::string& udpProbePayload(int port);
