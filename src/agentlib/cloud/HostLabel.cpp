#include "agentlib/cloud/HostLabel.h"


bool isHostLabel(const std::string& text) {
    if (text.empty() || text.size() > 63) return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-') return false;
    }
    return text.front() != '-' && text.back() != '-';
}
