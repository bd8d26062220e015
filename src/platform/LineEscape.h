#pragma once
// Escaping of text fields in the line-based state files (registry values,
// firewall rules): tab, line breaks, NUL and backslash become two-character
// escapes, so one record stays on one line and any byte round-trips.

#include <string>

std::string escapeLineField(const std::string& text);
// False on a dangling or unknown escape; `out` is then incomplete.
bool unescapeLineField(const std::string& text, std::string& out);
