#include "agentlib/core/PocoFileLog.h"

#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/SecretKeys.h"

namespace {

std::string resolveInFolder(const std::string& folder, const std::string& fileName) {
    if (!fileName.empty() && fileName.front() == '/') {
        return fileName;
    }
    const std::string base = folder.empty() ? "." : folder;
    if (base.back() == '/') {
        return base + fileName;
    }
    return base + "/" + fileName;
}

std::string escapeForRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Keys match without regard to case, so "LOGGER.DEFAULT.PURGECOUNT" must reach
// the channel as "purgeCount": the channel compares property names exactly.
std::string canonicalPropertyName(const std::string& name) {
    static const std::array<const std::string*, 9> kNames = {
        &Poco::FileChannel::PROP_PATH,     &Poco::FileChannel::PROP_ROTATION,   &Poco::FileChannel::PROP_ARCHIVE,
        &Poco::FileChannel::PROP_TIMES,    &Poco::FileChannel::PROP_COMPRESS,   &Poco::FileChannel::PROP_PURGEAGE,
        &Poco::FileChannel::PROP_PURGECOUNT, &Poco::FileChannel::PROP_FLUSH, &Poco::FileChannel::PROP_ROTATEONOPEN};
    for (const auto* known : kNames) {
        if (Poco::icompare(name, *known) == 0) {
            return *known;
        }
    }
    return name;
}

// The logging library opens the file by name and follows links; the
// services write it as root. So the file is made here first without
// following links: a link (or anything but a plain file) put in its place
// goes, and a new file is made 0640 whatever the umask. The folder is
// root's alone, so nothing can be put there after this.
void prepareLogFile(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, 0640);
    struct stat st {};
    const bool plainFile = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd < 0 ? errno == ELOOP || errno == ENXIO : !plainFile) {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), kFlags | O_EXCL, 0640);
    }
    if (fd < 0) return;  // the library reports what it cannot open
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, (st.st_mode & 0640) | 0600);
    ::close(fd);
}

}  // namespace

PocoFileLog::PocoFileLog(const std::string& fileName, const std::string& loggerName, const std::string& pattern)
    : m_path(resolveInFolder(config().getString("log-dir"), fileName)) {
    prepareLogFile(m_path);
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(m_path));

    std::vector<std::string> keys;
    config().forEachKey([&keys](const std::string& key) { keys.push_back(key); });

    const std::array<std::string, 2> expressions = {"Logger\\.default\\.(.*)",
                                                    "Logger\\." + escapeForRegex(loggerName) + "\\.(.*)"};
    for (const auto& expression : expressions) {
        Poco::RegularExpression matcher(expression, Poco::RegularExpression::RE_CASELESS);
        for (const auto& key : keys) {
            std::vector<std::string> groups;
            if (matcher.split(key, groups) < 2) {
                continue;
            }
            std::string value;
            if (!config().tryGetString(key, value)) {
                continue;
            }
            // Each property on its own: one typo must not keep the service
            // from starting.
            try {
                file->setProperty(canonicalPropertyName(groups[1]), value);
            } catch (const Poco::Exception& e) {
                const std::string report = "ignored logger property " + key + "=" +
                                           displayValueForKey(key, value) + ": " + e.displayText();
                m_ignored.push_back(report);
                callLogHook(report, m_path);
            }
        }
    }

    Poco::AutoPtr<Poco::Formatter> formatter(new Poco::PatternFormatter(pattern));
    Poco::AutoPtr<Poco::Channel> formatting(new Poco::FormattingChannel(formatter, file));
    setChannels(formatting, file);
}
