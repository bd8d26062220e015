#include "agentlib/core/ControlCharacters.h"

#include <algorithm>

bool isControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), isControlCharacter);
}

std::string replaceControlCharacters(std::string text, char with) {
    std::replace_if(text.begin(), text.end(), isControlCharacter, with);
    return text;
}
