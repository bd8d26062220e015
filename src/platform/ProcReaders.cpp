#include "platform/ProcReaders.h"

#include <dirent.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<uint64_t> unsignedNumber(const std::string& text) { return number<uint64_t>(text); }

// The line that starts with `prefix`, without it; from `from` on.
std::optional<std::string> lineAfter(const std::string& text, const std::string& prefix, std::size_t& from) {
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> readProcText(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(maxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(maxBytes));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<int64_t> countFolderEntries(const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    int64_t count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        ++count;
    }
    return count;
}

std::optional<CpuTimes> parseCpuTotals(const std::string& statText) {
    std::size_t from = 0;
    const auto line = lineAfter(statText, "cpu ", from);
    if (!line) return std::nullopt;
    const std::vector<std::string> fields = words(*line);
    // Kernels before 2.6.11 have no steal field; anything shorter is no cpu line.
    if (fields.size() < 7) return std::nullopt;
    uint64_t values[8] = {};
    for (std::size_t i = 0; i < 8 && i < fields.size(); ++i) {
        const auto value = unsignedNumber(fields[i]);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    CpuTimes times;
    times.user = values[0];
    times.nice = values[1];
    times.system = values[2];
    times.idle = values[3];
    times.iowait = values[4];
    times.irq = values[5];
    times.softirq = values[6];
    times.steal = values[7];
    return times;
}

std::optional<ProcessStat> parseProcessStat(const std::string& statText) {
    // The command name is in parentheses and may itself hold blanks and
    // parentheses: fields are counted from the last ')'.
    const auto close = statText.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const std::vector<std::string> fields = words(statText.substr(close + 1));
    // fields[0] is field 3 (state): utime 14, stime 15, num_threads 20, starttime 22.
    if (fields.size() < 20) return std::nullopt;
    const auto user = unsignedNumber(fields[11]);
    const auto system = unsignedNumber(fields[12]);
    const auto threads = number<int64_t>(fields[17]);
    const auto start = unsignedNumber(fields[19]);
    if (!user || !system || !threads || !start || *threads < 0) return std::nullopt;
    return ProcessStat{*user, *system, *threads, *start};
}

std::optional<ProcessIo> parseProcessIo(const std::string& ioText) {
    std::map<std::string, uint64_t> values;
    std::istringstream lines(ioText);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::vector<std::string> value = words(line.substr(colon + 1));
        if (value.size() != 1) continue;
        if (const auto n = unsignedNumber(value[0])) values[line.substr(0, colon)] = *n;
    }
    for (const char* name : {"syscr", "syscw", "rchar", "wchar"}) {
        if (!values.count(name)) return std::nullopt;
    }
    return ProcessIo{values["syscr"], values["syscw"], values["rchar"], values["wchar"]};
}

std::optional<std::map<std::string, int64_t>> parseSnmpCounters(const std::string& snmpText,
                                                                const std::string& protocol) {
    const std::string prefix = protocol + ":";
    std::size_t from = 0;
    const auto header = lineAfter(snmpText, prefix, from);
    if (!header) return std::nullopt;
    const auto valueLine = lineAfter(snmpText, prefix, from);
    if (!valueLine) return std::nullopt;
    const std::vector<std::string> names = words(*header);
    const std::vector<std::string> values = words(*valueLine);
    if (names.empty() || names.size() != values.size()) return std::nullopt;
    std::map<std::string, int64_t> counters;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Most fields are unsigned counters; a few (Ip's Forwarding, Tcp's
        // MaxConn) are signed.
        const auto value = number<int64_t>(values[i]);
        if (!value) return std::nullopt;
        counters[names[i]] = *value;
    }
    return counters;
}

std::string commandBaseName(const std::string& cmdlineText) {
    const std::string argv0 = cmdlineText.substr(0, cmdlineText.find('\0'));
    const auto slash = argv0.rfind('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::optional<std::string> findProcessByName(const std::string& procRoot, const std::string& baseName) {
    if (baseName.empty()) return std::nullopt;
    DIR* folder = opendir(procRoot.c_str());
    if (!folder) return std::nullopt;
    std::optional<std::string> found;
    uint64_t foundStart = 0;
    uint64_t foundPid = 0;
    while (const dirent* entry = readdir(folder)) {
        const auto pid = unsignedNumber(entry->d_name);
        if (!pid) continue;
        const std::string dir = procRoot + "/" + entry->d_name;
        // A process that ends meanwhile simply drops out.
        const auto cmdline = readProcText(dir + "/cmdline", 64 * 1024);
        if (!cmdline || commandBaseName(*cmdline) != baseName) continue;
        const auto stat = readProcText(dir + "/stat");
        const auto parsed = stat ? parseProcessStat(*stat) : std::nullopt;
        const uint64_t start = parsed ? parsed->startTicks : UINT64_MAX;
        if (!found || start < foundStart || (start == foundStart && *pid < foundPid)) {
            found = dir;
            foundStart = start;
            foundPid = *pid;
        }
    }
    closedir(folder);
    return found;
}
