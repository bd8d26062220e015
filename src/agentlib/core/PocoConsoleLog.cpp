#include "agentlib/core/PocoConsoleLog.h"

#include <Poco/ConsoleChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>

PocoConsoleLog::PocoConsoleLog(const std::string& pattern) {
    Poco::AutoPtr<Poco::Channel> console(new Poco::ConsoleChannel);
    Poco::AutoPtr<Poco::Formatter> formatter(new Poco::PatternFormatter(pattern));
    Poco::AutoPtr<Poco::Channel> formatting(new Poco::FormattingChannel(formatter, console));
    setChannels(formatting, console);
}
