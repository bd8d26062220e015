#include "service/ServiceWatcher.h"

#include "agentlib/core/Log.h"
#include "platform/ServiceManager.h"
#include "service/AgentRegistry.h"
#include "service/EventLogWriter.h"
#include "service/EventMessages.h"

#include <atomic>
#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kBlockSize = 8;

std::atomic_ref<uint32_t> slot(SharedMemoryBlock& block, std::size_t index) {
    return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(block.data())[index]);
}

bool blockExists(const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

ServiceWatcher::ServiceWatcher(const std::string& ownName, const std::string& siblingName, EventLogWriter* eventLog,
                               const char* pingValueName)
    : m_eventLog(eventLog),
      m_pingValueName(pingValueName ? pingValueName : ""),
      m_hasPingValue(pingValueName != nullptr),
      m_creator(ownName.compare(siblingName) > 0),
      m_mappingName(m_creator ? ownName : siblingName) {}

ServiceWatcher::~ServiceWatcher() {
    close();
}

std::string ServiceWatcher::blockName() const {
    std::string name = "/" + m_mappingName;
    const char* runFolder = secure_getenv("KESTO_RUN_DIR");
    if (runFolder != nullptr && *runFolder != '\0') {
        name += "." + std::to_string(std::hash<std::string>()(serviceRunFolder()) & 0xFFFFFFFFFFu);
    }
    return name;
}

bool ServiceWatcher::open() {
    if (m_block) return true;
    int error = 0;
    const std::string name = blockName();
    if (m_creator) {
        // Only one creator runs at a time (the service's claim), so a block
        // found here was left by a run that crashed.
        if (blockExists(name) && logLevel() >= 4) {
            log(4, "Replacing the heartbeat block " + name + " left by an earlier run");
        }
        m_block = SharedMemoryBlock::create(name, kBlockSize, error);
        if (m_block) {
            if (m_eventLog) m_eventLog->logEvent(WATCHDOG_SERVICE_CREATE_SHARED_MEMORY, m_mappingName, 4);
        } else if (m_eventLog) {
            m_eventLog->logError(WATCHDOG_SERVICE_CANNOT_CREATE_SHARED_MEMORY, static_cast<uint32_t>(error));
        }
    } else {
        m_block = SharedMemoryBlock::open(name, kBlockSize, error);
        if (m_block) {
            if (m_eventLog) m_eventLog->logEvent(WATCHDOG_SERVICE_OPEN_SHARED_MEMORY, m_mappingName, 4);
        } else if (error == EINVAL && m_eventLog) {
            m_eventLog->logError(WATCHDOG_SERVICE_CANNOT_MAP_SHARED_MEMORY, static_cast<uint32_t>(error));
        } else if (error != ENOENT && m_eventLog) {
            // ENOENT: the creator is not running, which is no error.
            m_eventLog->logError(WATCHDOG_SERVICE_CANNOT_OPEN_SHARED_MEMORY, static_cast<uint32_t>(error));
        }
    }
    if (!m_block) return false;
    if (m_creator) {
        slot(*m_block, 0).store(1, std::memory_order_relaxed);
        slot(*m_block, 1).store(2, std::memory_order_relaxed);
    }
    return true;
}

void ServiceWatcher::close() {
    m_block.reset();
}

uint32_t ServiceWatcher::nextOwnCounter(uint32_t own, uint32_t sibling) {
    return sibling >= own ? sibling + 1 : own + 2;
}

bool ServiceWatcher::advance() {
    if (!m_block) return false;
    auto ownSlot = slot(*m_block, m_creator ? 0 : 1);
    auto siblingSlot = slot(*m_block, m_creator ? 1 : 0);
    const uint32_t own = ownSlot.load(std::memory_order_relaxed);
    const uint32_t sibling = siblingSlot.load(std::memory_order_relaxed);
    ownSlot.store(nextOwnCounter(own, sibling), std::memory_order_relaxed);
    if (sibling == m_lastSibling) return false;
    m_lastSibling = sibling;
    return true;
}

bool ServiceWatcher::beat() {
    bool ok = open();
    if (ok) ok = advance();
    if (!m_creator) close();
    return ok;
}

bool ServiceWatcher::pingChanged() {
    if (!m_hasPingValue) return true;
    const int32_t value = getRegistryDword(m_pingValueName);
    if (value == m_lastPing) return false;
    m_lastPing = value;
    return true;
}
