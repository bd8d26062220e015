#pragma once
// Configuration readings shared by the UDP sessions, manager and listeners.

#include <string>

// Logs at information level (6) when the integer value `switchKey` is not 0,
// else at debug level (7); the text is built by the caller only when the
// level passes udpLogWanted.
bool udpLogWanted(const char* switchKey);
void udpLog(const char* switchKey, const std::string& text);

// The switches: one for the manager and its listeners, one for the sessions.
inline constexpr const char* kUdpManagerDebugKey = "UdpManager.debug";
inline constexpr const char* kUdpSessionDebugKey = "UdpService.debug";

// True when the comma-separated list `key` (items trimmed) holds `port` in
// decimal. An absent key is an empty list.
bool udpPortListed(const char* key, int port);

// The integer value of `key`, or `fallback` when no layer holds it or it is
// not a number.
int udpConfigInt(const char* key, int fallback);
