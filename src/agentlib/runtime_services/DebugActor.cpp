#include "agentlib/runtime_services/DebugActor.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/ExceptionText.h"
#include "agentlib/core/FileLogger.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/actor/PlatformHooks.h"
#include "agentlib/actor/SystemStats.h"

namespace {

// Where the requested crashes say they come from.
constexpr const char* kCrashSource = "AgentDebug";
constexpr const char* kUnknownError = "unknown error";

}  // namespace

DebugActor::DebugActor(Periods periods)
    : m_actorTablePeriod(periods.actorTablePeriod),
      m_metricsPeriod(periods.metricsPeriod),
      m_heapCheckPeriod(periods.heapCheckPeriod) {}

Props DebugActor::props() {
    return Props::props<DebugActor>();
}

Props DebugActor::props(Periods periods) {
    return Props([periods]() -> Actor* { return new DebugActor(periods); });
}

std::optional<int> DebugActor::logLevelFor(int32_t debugValue) {
    switch (debugValue) {
        case -1: return 0;
        case 0: return 6;
        case 1: return 7;
        case 2: return 8;
        default: return std::nullopt;
    }
}

std::shared_ptr<Message> DebugActor::debugMessage(DebugProtobuf_Op op) {
    auto message = newMessage(Message::kInternalId);
    message->protocol.mutable_v1()->mutable_internal()->mutable_debug()->set_op(op);
    return message;
}

void DebugActor::preStart() {
    applyDebugKey();
    ActorRef me = self();
    tellAfter(me, debugMessage(DebugProtobuf_Op_PERIODIC_LOG), m_actorTablePeriod, me);
    tellAfter(me, NamedTimers::systemMetrics(), m_metricsPeriod, me);
    tellAfter(me, NamedTimers::validateHeap(), m_heapCheckPeriod, me);
}

void DebugActor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    ActorRef me = self();
    if (message == NamedTimers::systemMetrics()) {
        if (std::shared_ptr<SystemStats> stats = SystemStats::current()) stats->update();
        readInt("debug.metrics-dump", m_metricsDump);
        if (m_metricsDump != 0) logPerformanceStats();
        tellAfter(me, NamedTimers::systemMetrics(), m_metricsPeriod, me);
    } else if (message == NamedTimers::validateHeap()) {
        readInt("debug.validate-heap", m_validateHeap);
        if (m_validateHeap != 0) {
            if (logLevel() >= 6) log(6, "Validating heap state");
            validateHeap();
        }
        tellAfter(me, NamedTimers::validateHeap(), m_heapCheckPeriod, me);
    }
}

void DebugActor::receive(const DebugProtobuf& message) {
    crashIfAsked();
    switch (message.op()) {
        case DebugProtobuf_Op_LOG_ACTORS: {
            std::shared_ptr<AbstractLogger> logger = mainLogger();
            if (logger) ActorCell::dumpActorTable(message.log_level(), true, *logger);
            break;
        }
        case DebugProtobuf_Op_PERIODIC_LOG:
            periodicLog();
            break;
        case DebugProtobuf_Op_PERIODIC_LOG_START:
            m_periodicActorTable = true;
            m_actorTableLevel = message.log_level();
            break;
        case DebugProtobuf_Op_PERIODIC_LOG_STOP:
            m_periodicActorTable = false;
            break;
    }
}

void DebugActor::applyDebugKey() {
    int32_t debug = 0;
    if (!readInt("debug", debug)) return;
    if (std::optional<int> level = logLevelFor(debug)) setLogLevel(*level);
    m_periodicActorTable = debug > 0;
}

void DebugActor::periodicLog() {
    try {
        // The reload reads files and registry keys, which a writer holding
        // their locks can stall; the pool keeps other actors running meanwhile.
        BlockingSection blocking;
        config().load();
    } catch (...) {
        // The layers keep what they held; the cycle goes on with that.
        if (logLevel() >= 4) {
            log(4, "Configuration reload failed: " + exceptionText(std::current_exception(), kUnknownError));
        }
    }
    applyDebugKey();
    readString("debug.actor-table-log-path", m_actorTablePath);
    if (!m_actorTablePath.empty()) {
        // A file that cannot be opened leaves the logger failed: it writes nothing.
        FileLogger table(m_actorTablePath, false);
        ActorCell::dumpActorTable(m_actorTableLevel, false, table);
    }
    ActorRef me = self();
    tellAfter(me, currentMessage(), m_actorTablePeriod, me);
    if (m_periodicActorTable) dumpToMainLog(true);
}

void DebugActor::dumpToMainLog(bool all) {
    if (logLevel() < m_actorTableLevel) return;
    std::shared_ptr<AbstractLogger> logger = mainLogger();
    if (logger) ActorCell::dumpActorTable(m_actorTableLevel, all, *logger);
}

void DebugActor::crashIfAsked() {
    std::string value;
    try {
        value = config().getString("xxxcrash");
    } catch (...) {
        // Absent (or unreadable) counts as empty.
        value.clear();
    }
    if (value.empty()) return;
    if (logLevel() >= 3) log(3, "Found xxxcrash[" + value + "]: attempting intentional crash");
    if (value == "nullptr") {
        // The fault an invalid memory access raises, so the crash-dump
        // capture sees a real crash.
        std::raise(SIGSEGV);
        std::abort();
    } else if (value == "assert") {
        // An explicit abort: this must not vanish in builds without assertions.
        std::fprintf(stderr, "Assertion failed: false, file %s, line 60\n", kCrashSource);
        if (logLevel() >= 3) log(3, std::string("Assertion failed: false, file ") + kCrashSource + ", line 60");
        std::abort();
    } else if (value == "actorAssert") {
        actorAssert("false", kCrashSource, 62);
    } else if (value == "systemAssert") {
        systemAssert("false", kCrashSource, 64);
    }
}

bool DebugActor::readInt(const std::string& key, int32_t& value) {
    return readKey(key, [&] { value = config().getInt(key); });
}

bool DebugActor::readString(const std::string& key, std::string& value) {
    return readKey(key, [&] { value = config().getString(key); });
}

bool DebugActor::readKey(const std::string& key, const std::function<void()>& read) {
    try {
        read();
        m_reportedErrors.erase(key);
        return true;
    } catch (...) {
        const std::string error = exceptionText(std::current_exception(), kUnknownError);
        auto reported = m_reportedErrors.find(key);
        if (reported == m_reportedErrors.end() || reported->second != error) {
            m_reportedErrors[key] = error;
            if (logLevel() >= 4) {
                log(4, "Cannot read configuration key " + key + " (" + error + "); keeping its previous value");
            }
        }
        return false;
    }
}
