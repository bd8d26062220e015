#pragma once
// Control characters (below 0x20, and DEL) in text that came from outside and
// goes into a log line, an actor name or a service record, where a line break
// or an escape sequence would forge or garble what follows.

#include <string>
#include <string_view>

bool isControlCharacter(char c);
bool hasControlCharacter(std::string_view text);
// The text with every control character replaced by `with`.
std::string replaceControlCharacters(std::string text, char with);
