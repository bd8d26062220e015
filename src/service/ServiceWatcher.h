#pragma once
// The heartbeat between the agent and the watchdog service: an 8-byte block
// of shared memory with one 32-bit counter per side. Each beat raises the own
// counter and tells whether the sibling's counter moved since the previous
// beat. The side with the greater service name creates the block (and
// removes it when it ends); the other opens it for the length of each beat.
// A second, optional signal is a registry dword the sibling rewrites while it
// works: pingChanged tells whether it changed.
//
// Services that run with a private run folder (KESTO_RUN_DIR) share a block
// of their own, so test runs never meet the machine's services.

#include "platform/SharedMemoryBlock.h"

#include <cstdint>
#include <memory>
#include <string>

class EventLogWriter;

class ServiceWatcher {
public:
    // pingValueName: nullptr when the sibling has none.
    ServiceWatcher(const std::string& ownName, const std::string& siblingName, EventLogWriter* eventLog,
                   const char* pingValueName);
    virtual ~ServiceWatcher();
    ServiceWatcher(const ServiceWatcher&) = delete;
    ServiceWatcher& operator=(const ServiceWatcher&) = delete;

    bool open();
    void close();
    bool advance();
    bool beat();
    bool pingChanged();

    bool creator() const { return m_creator; }
    const std::string& mappingName() const { return m_mappingName; }
    // The shared-memory name the block has in this process's setting.
    std::string blockName() const;

    // The counters' step: own := sibling + 1 when sibling >= own, else own + 2
    // (unsigned, wrapping).
    static uint32_t nextOwnCounter(uint32_t own, uint32_t sibling);

private:
    EventLogWriter* m_eventLog;
    std::string m_pingValueName;
    bool m_hasPingValue;
    uint32_t m_lastSibling = 0;
    bool m_creator;
    std::string m_mappingName;
    int32_t m_lastPing = 0;
    std::unique_ptr<SharedMemoryBlock> m_block;
};
