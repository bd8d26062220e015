#pragma once
// The SNMP engine on net-snmp. One net-snmp session (and socket) per target
// profile: net-snmp keeps retries and v3 engine discovery per session, so a
// profile is the device, the version and credentials, and the retry count.
// net-snmp's headers stay in this backend's own source files: their macros
// clash with names in the generated message headers.

#include <cstdint>
#include <memory>

#include "agentlib/snmp/SnmpApi.h"

class NetSnmpEngine : public SnmpApi {
public:
    // Sets up the library once per process (log sink, local engine id
    // "Kesto", no configuration or state files), then a new engine.
    static std::unique_ptr<SnmpApi> create();

    NetSnmpEngine();
    ~NetSnmpEngine() override;
    NetSnmpEngine(const NetSnmpEngine&) = delete;
    NetSnmpEngine& operator=(const NetSnmpEngine&) = delete;

    bool request(const ActorRef& requester, const SnmpRequest& request, std::shared_ptr<Message> reply) override;
    bool processEvents() override;
    void cancelRequester(const ActorRef& requester) override;
    void onWorkerStopped() override;
    void onTimeout() override;
    void queueDebug() override;
    void applyLenientTimeMode() override;
    void resetTarget(const SnmpResetTarget& target) override;
    bool onSelectReply(const SelecterMessage& message) override;
    void closeIdleSessions() override;

    // Closes the sessions idle since before `nowUs` less
    // SnmpService.session-idle-timeout (on the steady clock's microseconds,
    // so that tests can name a later time); how many were closed.
    size_t closeIdleSessionsAt(int64_t nowUs);

    // For tests and diagnostics.
    size_t outstandingCount() const;
    size_t queuedCount() const;
    size_t sessionCount() const;
    // Passphrase-to-key derivations done by the process so far.
    static uint64_t keyDerivations();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
