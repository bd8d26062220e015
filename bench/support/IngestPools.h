#pragma once
// The ingest benchmarks place the collector's actors on pools as the agent
// does (the UDP service on "service", the flow or syslog collector and its
// forwarder on "flowdex" or "ravlin", the listener on the default one), so
// that every hop of a datagram changes threads as it does when deployed.
// KESTO_INGEST_DISPATCHERS=one runs them all on the default dispatcher, as
// the figures before 2026-12-18 were taken: no hop changes threads there,
// which flatters the collector.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/Dispatcher.h"

// A pool of `threads` named `name`, or the default dispatcher when asked for one.
inline DispatcherPtr ingestPool(int32_t threads, const char* name) {
    const char* layout = std::getenv("KESTO_INGEST_DISPATCHERS");
    if (layout != nullptr && std::strcmp(layout, "one") == 0) return defaultDispatcher();
    return makeDispatcher(threads, name);
}
