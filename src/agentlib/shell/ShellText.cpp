#include "agentlib/shell/ShellText.h"

#include "agentlib/core/SecretKeys.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/String.h>

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

const char* const kMask = "****";

// Masks the words after `from` that the keywords of snmpcred name as
// secrets: "community <text>", "auth <proto> <pass>", "priv <proto> <pass>".
void maskSnmpCredentials(std::vector<std::string>& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "community" && i + 1 < words.size()) {
            words[i + 1] = kMask;
            ++i;
        } else if ((words[i] == "auth" || words[i] == "priv") && i + 2 < words.size()) {
            words[i + 2] = kMask;
            i += 2;
        }
    }
}

}  // namespace

std::string trimAscii(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin])) ++begin;
    while (end > begin && isAsciiSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t blank = line.find(' ', start);
        if (blank == std::string::npos) blank = line.size();
        if (blank > start) words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

bool isSecretSetting(const std::string& key) {
    if (isSecretKeyName(key)) return true;
    const std::string lower = Poco::toLower(key);
    return lower.ends_with("pass") || lower.find("secret-access-key") != std::string::npos;
}

std::string shownSettingValue(const std::string& key, const std::string& value) {
    return isSecretSetting(key) ? std::string(kMask) : value;
}

std::string maskedCommandLine(const std::string& line) {
    std::vector<std::string> words = splitWords(line);
    if (words.empty()) return line;
    bool masked = false;
    if (words[0] == "ssh" && words.size() > 3) {
        words[3] = kMask;
        masked = true;
    } else if (words[0] == "snmpcred") {
        const std::vector<std::string> before = words;
        maskSnmpCredentials(words);
        masked = words != before;
    } else if (words[0] == "setconf" && words.size() > 2 && isSecretSetting(words[1])) {
        for (std::size_t i = 2; i < words.size(); ++i) words[i] = kMask;
        masked = true;
    }
    if (!masked) return line;
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool readWholeNumber(const std::string& text, int& out) {
    try {
        out = std::stoi(text);
        return true;
    } catch (...) {
        return false;
    }
}

std::string utcStamp() {
    return Poco::DateTimeFormatter::format(Poco::DateTime(), "%Y%m%dT%H%M%S");
}
