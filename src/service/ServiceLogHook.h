#pragma once
// The log hook of a service process: a line that could not be logged (no
// logger yet, or the log file failed) is kept in a registry value
// ("agent-message", "watchdog-message") as "reason (line)", where the status
// console and the diagnostics find it. The diagnostics upload that value, so
// the configured secrets are masked in it and it is cut at 1024 bytes.

#include <string>

// The value's text for a reason and a line.
std::string serviceMessageText(const std::string& reason, const std::string& line);

// Writes serviceMessageText(reason, line) to the named value; failures are
// silent (the hook must never fail the caller).
void writeServiceMessage(const std::string& valueName, const std::string& reason, const std::string& line);
