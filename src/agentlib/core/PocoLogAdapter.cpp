#include "agentlib/core/PocoLogAdapter.h"

#include <Poco/Exception.h>

#include <exception>

#include "agentlib/core/Config.h"
#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageException.h"

namespace {

std::string lineSource() {
    std::string source;
    if (!currentActorName(source)) {
        source = "(none)";
    }
    std::string prefix;
    try {
        // Non-throwing lookup: most lines come from actors without a domain.
        if (config().tryGetString("domain-prefix", prefix) && !prefix.empty()) {
            source = prefix + " " + source;
        }
    } catch (const StorageException&) {
        // An unreadable prefix only leaves it out.
    }
    return source;
}

}  // namespace

Poco::Message::Priority PocoLogAdapter::priorityFor(int level) {
    if (level < Poco::Message::PRIO_FATAL) {
        return Poco::Message::PRIO_FATAL;
    }
    if (level > Poco::Message::PRIO_TRACE) {
        return Poco::Message::PRIO_TRACE;
    }
    return static_cast<Poco::Message::Priority>(level);
}

void PocoLogAdapter::setChannels(Poco::AutoPtr<Poco::Channel> formatting, Poco::AutoPtr<Poco::Channel> raw) {
    m_formatting = std::move(formatting);
    m_raw = std::move(raw);
}

void PocoLogAdapter::write(Poco::Channel* channel, const Poco::Message& message) {
    try {
        channel->log(message);
    } catch (const Poco::Exception& e) {
        callLogHook(e.name(), message.getText());
    } catch (const std::exception& e) {
        callLogHook(e.what(), message.getText());
    }
}

void PocoLogAdapter::log(int level, const std::string& text) {
    // The source is read before any channel lock is taken: the configuration
    // lock is never taken while a channel lock is held.
    write(m_formatting, Poco::Message(lineSource(), text, priorityFor(level)));
}

void PocoLogAdapter::logRaw(int level, const std::string& text) {
    write(m_raw, Poco::Message("", text, priorityFor(level)));
}
