#pragma once
// The process's diagnostic actor "Debug": on timers of its own it reloads the
// configuration and applies the `debug` key to the log level, rewrites the
// actor-table file, samples the system statistics and optionally logs them
// and checks the heap; on request (`xxxcrash`) it ends the process to test
// crash handling.
//
// A configuration value it cannot read (a key removed from a layer, a value
// that is not an integer) is logged once and the previous value is kept: an
// edit of the configuration must never end the process.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agentlib/actor/Actor.h"

class DebugActor : public Actor {
public:
    // The cycles' periods in milliseconds; tests shorten them.
    struct Periods {
        int64_t actorTablePeriod = 30000;
        int64_t metricsPeriod = 5000;
        int64_t heapCheckPeriod = 900000;
    };

    DebugActor() = default;
    explicit DebugActor(Periods periods);

    static Props props();
    static Props props(Periods periods);

    // The log level a `debug` value selects: -1 → 0, 0 → 6, 1 → 7, 2 → 8;
    // nothing for any other value (the level stays).
    static std::optional<int> logLevelFor(int32_t debugValue);

    // The PERIODIC_LOG message (id -1001, gate session -1001, internal debug)
    // with the given op.
    static std::shared_ptr<Message> debugMessage(DebugProtobuf_Op op);

    using Actor::receive;
    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(const DebugProtobuf& message) override;

private:
    void applyDebugKey();
    void periodicLog();
    void crashIfAsked();
    void dumpToMainLog(bool all);
    // Reads a key; on failure logs once per distinct error and returns false.
    bool readInt(const std::string& key, int32_t& value);
    bool readString(const std::string& key, std::string& value);
    bool readKey(const std::string& key, const std::function<void()>& read);

    int64_t m_actorTablePeriod = 30000;
    bool m_periodicActorTable = false;
    int32_t m_actorTableLevel = 7;
    int64_t m_metricsPeriod = 5000;
    int64_t m_heapCheckPeriod = 900000;
    // Last values read, kept when a later read fails.
    int32_t m_metricsDump = 0;
    int32_t m_validateHeap = 0;
    std::string m_actorTablePath;
    // Per key, the read error already logged.
    std::map<std::string, std::string> m_reportedErrors;
};
