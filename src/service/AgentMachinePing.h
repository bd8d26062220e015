#pragma once
// The machine diagnostics of the watchdog process. Once per ping interval
// (agent-machine-ping-interval, 15 minutes) it uploads at most one crash file
// per crash-upload interval from the log folder, gathers a JSON document
// about the machine and both services (sorted keys, one-space indent), POSTs
// it to "<tenant-url>/agents/ping/<agent-id>.json" with a fresh signed token,
// and installs a 2xx answer that parses as settings as the extra
// configuration both services layer in.
//
// Redirects (303, 308) are followed up to max-uri-redirects by the rule of
// HttpExchange: the document and its token go only to https (plain http
// only within a loopback tenant, for tests) and only to the tenant's port on
// its host or hosts of its domain. An answer that is not settings,
// or that sets a key of the trust or path settings, is refused and the old
// extra configuration kept. Settings besides those of the document:
// "WindowsService.crash-upload-interval", "WindowsService.crash-file-name"
// (a crash file is named so or so plus "." and more; "core"),
// "WindowsService.machine-ping-http-timeout-ms" (60000).

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "platform/PdhCounterSet.h"

#include <Poco/URI.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AgentMachinePing : public Actor {
public:
    static Props props();
    AgentMachinePing();

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;

    // One ping: reload, crash upload, document, POST and installation; never
    // throws (failures are warnings).
    void ping();
    void uploadDumps();
    std::string document();
    // POSTs body, following redirects; installs the answer.
    void post(const std::string& body);

    void buildCounterSets();
    int32_t interval() const { return m_interval; }
    // The first ping's delay: interval/10 + random mod (interval/2).
    static int64_t firstDelay(int32_t interval, uint32_t random);
    // The interval setting, clamped to at least one minute.
    static int32_t configuredInterval();
    // Whether a redirect from `from` to `to` may be followed.
    static bool redirectAllowed(const Poco::URI& from, const Poco::URI& to, const Poco::URI& tenant);
    // Whether an answer may become the extra configuration; why not in `why`.
    static bool acceptableSettings(const std::string& body, std::string& why);

    static constinit inline const NamedTick sendMachinePing{"SendMachinePing"};

private:
    void installAnswer(const std::string& body);

    int32_t m_interval;
    std::vector<std::unique_ptr<PdhCounterSet>> m_counterSets;
    int64_t m_since;  // microseconds since the epoch
};
