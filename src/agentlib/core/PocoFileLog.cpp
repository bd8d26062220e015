#include "agentlib/core/PocoFileLog.h"

#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <array>
#include <string_view>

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

}  // namespace

PocoFileLog::PocoFileLog(const std::string& fileName, const std::string& loggerName, const std::string& pattern)
    : m_path(resolveInFolder(config().getString("log-dir"), fileName)) {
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
