#pragma once
// The seven special-purpose log files. Each exists only when its
// "log-name.<channel>" key names a file; writing to a channel without a
// logger does nothing.

#include <array>
#include <memory>
#include <string>

class AbstractLogger;
struct ChaosTraceRecord;

enum class LogChannel { HealthCheck, WsTrace, Syslog, Flowdex, UdpTrace, ChaosTrace, MessageTally };

inline constexpr std::array<LogChannel, 7> kLogChannels = {
    LogChannel::HealthCheck, LogChannel::WsTrace,    LogChannel::Syslog,      LogChannel::Flowdex,
    LogChannel::UdpTrace,    LogChannel::ChaosTrace, LogChannel::MessageTally};

// "healthcheck", "wstrace", "syslog", "flowdex", "udptrace", "chaostrace",
// "messageTallyMetrics": the part after "log-name." and "Logger.".
const char* logChannelName(LogChannel channel);

std::shared_ptr<AbstractLogger> channelLogger(LogChannel channel);
// Replaces the channel's logger; the old one is destroyed after its last user.
void setChannelLogger(LogChannel channel, std::shared_ptr<AbstractLogger> logger);

void logHealthCheck(const std::string& text);
void logWsTrace(const std::string& text);
void logSyslog(const std::string& text);
void logFlowdex(const std::string& text);
// Writes only while `debug.udp-trace` is non-zero (read at each call; an
// absent or unreadable key counts as 0).
void logUdpTrace(const std::string& text);
// The record's JSON text.
void logChaosTrace(const ChaosTraceRecord& record);
void logMessageTally(const std::string& text);
