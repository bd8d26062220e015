#pragma once
// Which protobuf fields hold secrets. The shared text printers (DebugString.h)
// print "<redacted>" in their place, so log lines never carry tenant secrets,
// passwords, SNMP communities or keys, tokens, credential and cookie headers
// or the bodies of proxied HTTP exchanges.
// Subsystems with new secret fields add their names in Redaction.cpp.

#include <string_view>

// True for a string or bytes field whose value is a secret, by its field name.
bool isRedactedFieldName(std::string_view fieldName);

// True for a header name (compared case-insensitively) whose value is a
// credential, such as "Authorization". Applies to key/value pair messages
// (StringStringPair and string maps).
bool isRedactedHeaderName(std::string_view headerName);

// True for a bytes or string field (by its full name) that holds a proxied
// HTTP body or an uploaded file:
// the printers write only its length, as "<N bytes>".
bool isBodyField(std::string_view fullName);

// What the printers write in place of a secret value.
inline constexpr std::string_view kRedactedText = "<redacted>";
