// The shell's local commands: the actor table, the interfaces, the
// configuration, the log files, the log level and file logging, and the
// upload of the log folder.

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/RegularExpression.h>
#include <Poco/Zip/Compress.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/cloud/LogUpload.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogSetup.h"
#include "agentlib/shell/Shell.h"
#include "agentlib/shell/ShellProtectedSettings.h"
#include "agentlib/shell/ShellText.h"

namespace {

constexpr int kPageLines = 20;
constexpr std::size_t kTailLines = 20;

// Prints every line of the actor table, whatever its priority.
class ShellLogger : public AbstractLogger {
public:
    void log(int, const std::string& text) override { logPlain(text); }
    void logRaw(int, const std::string& text) override { logPlain(text); }
};

std::string errorText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
    return error.what();
}

// Runs a command's work; a failure of the libraries or the configuration is
// printed as "Error: …" and the command is complete.
template <typename Work>
bool guarded(Work work) {
    try {
        work();
    } catch (const std::exception& error) {
        logPlain("Error: " + errorText(error));
    }
    return false;
}

std::unique_ptr<Poco::RegularExpression> patternOf(const std::vector<std::string>& words, std::size_t index) {
    if (words.size() <= index) return nullptr;
    return std::make_unique<Poco::RegularExpression>(words[index], Poco::RegularExpression::RE_CASELESS);
}

// A search anywhere in the subject (Poco's match(subject) is anchored at
// both ends).
bool searchFinds(const Poco::RegularExpression& pattern, const std::string& subject) {
    Poco::RegularExpression::Match where;
    return pattern.match(subject, 0, where) > 0;
}

bool found(const Poco::RegularExpression* pattern, const std::string& subject) {
    return pattern == nullptr || searchFinds(*pattern, subject);
}

}  // namespace

bool Shell::isLogFileName(const std::string& name) {
    static const Poco::RegularExpression names("\\.(log|etl$|cap$|pcap$)");
    return searchFinds(names, name);
}

std::string Shell::resolveLogFile(const std::string& name) const {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || !isLogFileName(name)) {
        throw Poco::Exception("Invalid file name");
    }
    return (m_logFolder.empty() ? std::string(".") : m_logFolder) + "/" + name;
}

bool Shell::actors(const ShellWords&) {
    ShellLogger logger;
    ActorCell::dumpActorTable(6, true, logger);
    return false;
}

bool Shell::interfaces(const ShellWords&) {
    for (const NetworkInterfaceInfo& info : allInterfaces()) {
        std::ostringstream line;
        line << std::setw(30) << info.name << std::setw(20) << info.address.toString() << "/" << info.prefix
             << std::setw(20) << info.mac;
        logPlain(line.str());
    }
    return false;
}

bool Shell::showConfig(const ShellWords& words) {
    return guarded([&] {
        const auto pattern = patternOf(words, 1);
        Config& settings = config();
        settings.forEachKey([&](const std::string& key) {
            if (!found(pattern.get(), key)) return;
            logPlain(key + " : " + shownSettingValue(key, settings.getString(key)));
        });
    });
}

bool Shell::setConfig(const ShellWords& words) {
    if (words.size() < 2) {
        logPlain("Must specify key to set");
        return false;
    }
    if (isProtectedSetting(words[1])) {
        // Where the collector connects, what it trusts and where it reads
        // and writes files are the installer's to set, never this shell's.
        logPlain("Error: " + words[1] + " cannot be set from the shell");
        return false;
    }
    // An unknown key or a refused value is the operator's mistake, not a
    // reason to end the shell.
    return guarded([&] { config().set(words[1], words.size() > 2 ? words[2] : std::string()); });
}

// The file and pattern of more and tail; false (after saying why) without a file name.
bool Shell::readLogFileWith(const ShellWords& words,
                            const std::function<void(std::istream&, const Poco::RegularExpression*)>& read) {
    if (words.size() < 2) {
        logPlain("Must specify file to read");
        return false;
    }
    return guarded([&] {
        const auto pattern = patternOf(words, 2);
        const std::string path = resolveLogFile(words[1]);
        std::ifstream file(path);
        if (file) {
            read(file, pattern.get());
        } else {
            logPlain("Cannot read " + path + ": " + std::strerror(errno));
            commandFailed();
        }
    });
}

bool Shell::more(const ShellWords& words) {
    return readLogFileWith(words, [](std::istream& file, const Poco::RegularExpression* pattern) {
        std::string line;
        int onPage = 0;
        while (std::getline(file, line)) {
            if (!found(pattern, line)) continue;
            std::cout << line << '\n';
            if (++onPage < kPageLines) continue;
            onPage = 0;
            std::cout << "-- <enter> for next page, q<enter> to quit --" << std::flush;
            std::string answer;
            bool answered;
            {
                BlockingSection blocking;
                answered = static_cast<bool>(std::getline(std::cin, answer));
            }
            if (!answered || (!answer.empty() && answer[0] == 'q')) break;
        }
        std::cout << std::flush;
    });
}

bool Shell::tail(const ShellWords& words) {
    return readLogFileWith(words, [](std::istream& file, const Poco::RegularExpression* pattern) {
        std::deque<std::string> kept;
        std::string line;
        while (std::getline(file, line)) {
            if (!found(pattern, line)) continue;
            kept.push_back(line);
            if (kept.size() > kTailLines) kept.pop_front();
        }
        std::ostringstream out;
        for (const std::string& keptLine : kept) out << keptLine << '\n';
        std::cout << out.str() << std::flush;
    });
}

bool Shell::debugCommand(const ShellWords& words) { return setLevelCommand(words, 7); }

bool Shell::traceCommand(const ShellWords& words) { return setLevelCommand(words, 8); }

bool Shell::setLevelCommand(const ShellWords& words, int level) {
    if (words.size() < 2) {
        setLogLevel(logLevel() == level ? 6 : level);
    } else if (words[1] == "on") {
        setLogLevel(level);
    } else if (words[1] == "off") {
        setLogLevel(6);
    } else {
        logPlain("unknown logging mode '" + words[1] + "'; expected 'on' or 'off'");
    }
    return false;
}

bool Shell::logCommand(const ShellWords& words) {
    if (words.size() < 2) {
        logPlain("must specify 'on' or 'off'");
        return false;
    }
    return guarded([&] {
        if (words[1] == "on") {
            if (config().getString("log-dir").empty()) {
                logPlain("no directory for log files is set, output will not be saved");
            } else {
                initShellLog(true);
            }
        } else if (words[1] == "off") {
            initShellLog(false);
        } else {
            logPlain("unknown logging mode '" + words[1] + "'; expected 'on' or 'off'");
        }
    });
}

bool Shell::copyLogs(const ShellWords&) {
    return guarded([&] {
        const std::string folder = config().getString("log-dir");
        const std::string archive = "logs-" + utcStamp() + ".zip";
        {
            // Never through a link or over a file someone else left there.
            const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) throw Poco::CreateFileException(archive, errno);
            __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
            std::ostream out(&buffer);
            Poco::Zip::Compress zip(out, true, false);
            BlockingSection blocking;
            for (Poco::DirectoryIterator it(folder.empty() ? std::string(".") : folder), end; it != end; ++it) {
                if (!isLogFileName(it.name())) continue;
                Poco::File entry(it.path());
                if (!entry.isFile() || entry.getSize() == 0) continue;
                logPlain("\t" + it.name());
                zip.addFile(it.path(), Poco::Path(it.name()), Poco::Zip::ZipCommon::CM_DEFLATE,
                            Poco::Zip::ZipCommon::CL_MAXIMUM);
            }
            zip.close();
            out.flush();
        }
        std::string url;
        {
            BlockingSection blocking;
            url = uploadFileToS3(archive);
        }
        logPlain(url.empty() ? std::string("log upload failed") : "logs uploaded as " + url);
        Poco::File(archive).remove();
    });
}
