#include "cloudsim/lib/CloudLinkHeaders.h"

#include <regex>

namespace cloudsim {

namespace {

struct Rule {
    const char* header;
    const char* pattern; // the whole value must match
};

// Values by the header table of the cloud link's upgrade request.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {"Kesto-Version", ".+"},
        {"Kesto-OS-Version", ".+"},
        {"Kesto-Hostname", ".*"}, // empty when the host name cannot be read
        {"Kesto-Machine-Arch", ".+-(x86_64|i686|arm|arm64)"},
        {"Kesto-Agent-Version", ".+"},
        {"Kesto-Agent-Protocol", "2"},
        {"Kesto-Agent-Type", ".+"},
        {"Kesto-Agent-Boot-UUID", "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"},
        {"Kesto-IPv4-Address", "((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
                               "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"},
        {"Kesto-IPv4-Subnet", "[0-9]|[12][0-9]|3[0-2]"},
        {"Kesto-MAC-Address", ".*"},
        {"Kesto-Agent-Interfaces", "KestoDefault"},
        {"Kesto-Association", "-?[0-9]+ -?[0-9]+"},
    };
    return table;
}

} // namespace

bool isCloudLinkPath(const std::string& path) {
    static const std::regex pattern(".*/agents/[^/]+/api");
    return std::regex_match(path, pattern);
}

std::vector<std::string> cloudLinkHeaderProblems(const ConnectionRecord& record) {
    std::vector<std::string> problems;
    for (const Rule& rule : rules()) {
        if (!record.hasHeader(rule.header)) {
            problems.push_back(std::string("missing ") + rule.header);
        } else if (!std::regex_match(record.header(rule.header), std::regex(rule.pattern))) {
            problems.push_back(std::string("bad ") + rule.header + ": " + record.header(rule.header));
        }
    }
    if (record.header("Kesto-Version") != record.header("Kesto-Agent-Version")) {
        problems.push_back("Kesto-Version differs from Kesto-Agent-Version");
    }
    bool parentDomain = record.hasHeader("Kesto-Agent-Shared-Parent-Domain");
    bool parentUuid = record.hasHeader("Kesto-Agent-Shared-Parent-UUID");
    if (parentDomain != parentUuid) {
        problems.push_back("shared-parent headers not both present");
    }
    if (parentDomain && record.header("Kesto-Agent-Shared-Parent-Domain").empty()) {
        problems.push_back("bad Kesto-Agent-Shared-Parent-Domain: empty");
    }
    return problems;
}

} // namespace cloudsim
