#include "agentlib/core/LogSetup.h"

#include <memory>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/core/PocoConsoleLog.h"
#include "agentlib/core/PocoFileLog.h"
#include "agentlib/core/ShellLog.h"

const char* const kMainLogPattern = "[%p] [%Y-%m-%d %H:%M:%S] [%P] [%s] %t";
const char* const kMainLogPatternLocalTime = "[%p] [%L%Y-%m-%d %H:%M:%S] [%P] [%s] %t";
const char* const kChannelLogPattern = "[%Y-%m-%d %H:%M:%S] %t";

namespace {

// Skipped properties were already given to the hook; once a logger stands
// they also belong in the log the operator reads.
void reportIgnoredProperties(const PocoFileLog& fileLog) {
    for (const auto& report : fileLog.ignoredProperties()) {
        log(4, report);
    }
}

}  // namespace

void initLogging(const std::string& name) {
    const std::string pattern = config().getInt("log-local-time") != 0 ? kMainLogPatternLocalTime : kMainLogPattern;
    const std::string logDir = config().getString("log-dir");
    if (logDir.empty()) {
        setMainLogger(std::make_shared<PocoConsoleLog>(pattern));
        return;
    }

    const std::string mainFile = config().getString("log-name." + name);
    auto main = std::make_shared<PocoFileLog>(mainFile, name, pattern);
    setMainLogger(main);
    reportIgnoredProperties(*main);

    for (LogChannel channel : kLogChannels) {
        std::string fileName;
        if (!config().tryGetString(std::string("log-name.") + logChannelName(channel), fileName) ||
            fileName.empty()) {
            continue;
        }
        auto channelLog = std::make_shared<PocoFileLog>(fileName, logChannelName(channel), kChannelLogPattern);
        setChannelLogger(channel, channelLog);
        reportIgnoredProperties(*channelLog);
    }
}

void initShellLog(bool withFile) {
    const std::string logDir = config().getString("log-dir");
    auto console = std::make_shared<PocoConsoleLog>(kMainLogPattern);
    if (withFile && !logDir.empty()) {
        auto file = std::make_shared<PocoFileLog>(config().getString("log-name.shell"), "shell", kMainLogPattern);
        setMainLogger(std::make_shared<ShellLog>(console, file));
        reportIgnoredProperties(*file);
        return;
    }
    setMainLogger(console);
}
