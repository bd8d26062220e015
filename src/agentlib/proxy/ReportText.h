#pragma once
// Texts from devices and from the cloud made safe for where they go.

#include <string>

// Valid UTF-8: each byte that starts no valid sequence becomes U+FFFD. proto3
// strings must be valid, or the cloud cannot parse the whole message.
std::string validUtf8(const std::string& text);

// Control characters (CR, LF, …) become '?', so a name built from cloud
// strings cannot start a forged line in the log.
std::string withoutControlCharacters(std::string text);

// An enum value's name, or its number when the name is unknown (a value
// newer than our schema).
std::string enumText(const std::string& name, int number);
