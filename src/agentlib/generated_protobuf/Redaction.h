#pragma once
// Which protobuf fields hold secrets. The shared text printers (DebugString.h)
// print "<redacted>" in their place, so log lines never carry tenant secrets,
// passwords, SNMP communities or keys, tokens or Authorization headers.
// Subsystems with new secret fields add their names in Redaction.cpp.

#include <string_view>

// True for a string or bytes field whose value is a secret, by its field name.
bool isRedactedFieldName(std::string_view fieldName);

// True for a header name (compared case-insensitively) whose value is a
// credential, such as "Authorization". Applies to key/value pair messages
// (StringStringPair and string maps).
bool isRedactedHeaderName(std::string_view headerName);

// What the printers write in place of a secret value.
inline constexpr std::string_view kRedactedText = "<redacted>";
