#pragma once
// Test names for value-parameterised cases given by a text (an input to
// parse, a stored value): the name gtest and ctest show, readable and the
// same in every build, instead of the bytes of the case object.

#include <cctype>
#include <string>
#include <string_view>

inline std::string caseName(std::string_view text) {
    if (text.empty()) {
        return "Empty";
    }
    std::string name;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        } else if (c == '-') {
            name += "Minus";
        } else if (c == '+') {
            name += "Plus";
        } else if (c == ' ') {
            name += "Space";
        } else if (c == '\t') {
            name += "Tab";
        } else if (c == '.') {
            name += "Dot";
        } else {
            name += '_';
        }
    }
    return name;
}
