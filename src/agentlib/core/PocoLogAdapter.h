#pragma once
// A logger over the logging library's channels: a formatting channel for
// patterned lines and, beneath it, the raw channel for bare text.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include "agentlib/core/AbstractLogger.h"

class PocoLogAdapter : public AbstractLogger {
public:
    // Source: the running actor's name and cell id, preceded by its
    // `domain-prefix` and a blank when its configuration holds one; "(none)"
    // outside actors. A channel failure goes to the log hook as (exception
    // name, text); the caller goes on.
    void log(int level, const std::string& text) override;
    // The text without pattern, empty source.
    void logRaw(int level, const std::string& text) override;

    // Levels outside 1..8 are clamped: the pattern formatter indexes its
    // priority names by level.
    static Poco::Message::Priority priorityFor(int level);

protected:
    PocoLogAdapter() = default;
    void setChannels(Poco::AutoPtr<Poco::Channel> formatting, Poco::AutoPtr<Poco::Channel> raw);

private:
    static void write(Poco::Channel* channel, const Poco::Message& message);

    Poco::AutoPtr<Poco::Channel> m_formatting;
    Poco::AutoPtr<Poco::Channel> m_raw;
};
