#pragma once
// The collector's main registry key and the small helpers on its values used
// by the command line, the installer, the service host, the heartbeat and the
// status console. Each call opens the key afresh; none throws: failures print
// a console message (open and write failures only) and answer false, "" or -1.

#include "platform/RegistryKey.h"

#include <cstdint>
#include <optional>
#include <string>

extern const char* const kAgentRegistryKey;    // HKEY_LOCAL_MACHINE\Software\Kesto\Agent\1.0
extern const char* const kAgentRegistryKey32;  // the same key of the 32-bit view

// Opens (creating when missing) the main key into `key`. On failure prints
// "Unable to open registry key … (%d)" with the errno value.
bool openAgentRegistryKey(std::optional<RegistryKey>& key);

bool setRegistryString(const std::string& name, const std::string& text);
bool setRegistryDword(const std::string& name, int32_t value);
// For settings a command cannot go on without: a failed write ends the
// process (1) with "Could not set registry entry <name>".
void setRegistryStringOrExit(const std::string& name, const std::string& text);
void setRegistryDwordOrExit(const std::string& name, int32_t value);

// The text of a string value; "" when absent, of another type or unreadable.
// Any length is returned whole.
std::string getRegistryString(const std::string& name);

// A dword value; -1 when absent, of another type or unreadable (and when all
// 32 bits are set).
int32_t getRegistryDword(const std::string& name);

// Never creates the key. False when the key cannot be opened (with the open
// message) or the value does not exist.
bool deleteRegistryValue(const std::string& name);
