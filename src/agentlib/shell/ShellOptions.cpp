#include "agentlib/shell/ShellOptions.h"

#include <cctype>
#include <cstdint>

ShellOptionList readShellOptions(const std::vector<std::string>& words, const std::string& letters) {
    ShellOptionList out;
    const bool stopAtOperand = !letters.empty() && letters[0] == '+';
    const auto takesValue = [&letters](char letter, bool& known) {
        const std::size_t at = letters.find(letter, letters[0] == '+' ? 1 : 0);
        known = letter != ':' && letter != '+' && at != std::string::npos;
        return known && at + 1 < letters.size() && letters[at + 1] == ':';
    };
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            if (stopAtOperand) break;
            out.operands.push_back(word);
            continue;
        }
        for (std::size_t at = 1; at < word.size(); ++at) {
            ShellOption option;
            option.letter = word[at];
            bool known = false;
            const bool withValue = takesValue(option.letter, known);
            if (!known) {
                option.kind = ShellOption::Unknown;
                out.options.push_back(option);
                continue;
            }
            if (!withValue) {
                out.options.push_back(option);
                continue;
            }
            if (at + 1 < word.size()) {
                option.value = word.substr(at + 1);
            } else if (i + 1 < words.size()) {
                option.value = words[++i];
            } else {
                option.kind = ShellOption::MissingValue;
            }
            out.options.push_back(option);
            break;
        }
    }
    for (; i < words.size(); ++i) out.operands.push_back(words[i]);
    return out;
}

bool beginsWithInt32(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t digits = at;
    int64_t value = 0;
    const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + (text[at] - '0');
        if (value > limit) return false;
        ++at;
    }
    return at > digits;
}
