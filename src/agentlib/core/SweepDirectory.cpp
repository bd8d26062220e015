#include "agentlib/core/SweepDirectory.h"

#include <filesystem>
#include <regex>

bool sweepDirectory(const std::string& directory, const std::string& pattern) {
    try {
        const std::regex matcher(pattern, std::regex::ECMAScript);
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (std::regex_match(entry.path().filename().string(), matcher)) {
                // remove() deletes a link itself, never what it points to.
                std::filesystem::remove(entry.path());
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}
