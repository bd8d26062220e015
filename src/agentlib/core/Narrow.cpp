#include "agentlib/core/Narrow.h"

std::string narrow(const std::u16string& text) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(text[i] & 0xff);
    }
    return out;
}
