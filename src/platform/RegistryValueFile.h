#pragma once
// The text form of one key's values on disk: a header line
// "#kesto-registry v1", then one value per line, "type<TAB>name<TAB>data".
// Types are sz, expand_sz, dword (unsigned decimal) and binary (hex); tab,
// line break, carriage return, NUL and backslash in names and texts are
// escaped with a backslash, so any text round-trips unchanged.

#include "platform/RegistryValue.h"

#include <string>
#include <vector>

std::string renderRegistryValues(const std::vector<RegistryValue>& values);

// Lines that cannot be read (a damaged or foreign file) are skipped.
std::vector<RegistryValue> parseRegistryValues(const std::string& text);
