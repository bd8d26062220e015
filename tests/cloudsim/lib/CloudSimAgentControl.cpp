// The test cloud's agent-control, health and object-store script and records.
#include <Poco/Exception.h>

#include "cloudsim/lib/AgentControlService.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

void CloudSim::setAnswerPings(bool answer) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->agentControl.answerPings = answer;
}

void CloudSim::setRecordRouted(bool record) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->agentControl.record = record;
}

AgentControlLedger CloudSim::agentControl() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->agentControl;
}

bool CloudSim::waitForAgentControl(const std::function<bool(const AgentControlLedger&)>& ready,
                                   std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return ready(m_state->agentControl); });
}

bool CloudSim::startEchoLoad(std::size_t index, std::size_t total, std::size_t inFlight, std::size_t perFrame) {
    std::shared_ptr<LiveConnection> live = liveConnection(index);
    if (!live) return false;
    std::vector<std::string> frames;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        EchoLoad& load = m_state->agentControl.load;
        load = EchoLoad{};
        load.connection = index;
        load.total = total;
        load.inFlight = inFlight;
        load.perFrame = perFrame == 0 ? 1 : perFrame;
        load.started = std::chrono::steady_clock::now();
        frames = topUpEchoLoad(load);
    }
    std::lock_guard<std::mutex> lock(live->sendMutex);
    try {
        for (const std::string& frame : frames) {
            live->socket.sendFrame(frame.data(), static_cast<int>(frame.size()), Poco::Net::WebSocket::FRAME_BINARY);
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    return true;
}

void CloudSim::setHealthLogin(const LoginScript& login) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.healthLogin = login;
}

void CloudSim::setHealthPongs(PongPolicy policy) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->health.pongs = policy;
}

HealthLedger CloudSim::health() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->health;
}

bool CloudSim::waitForHealth(const std::function<bool(const HealthLedger&)>& ready,
                             std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return ready(m_state->health); });
}

void CloudSim::setRecoveryScript(const std::string& script, const std::string& signature) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->watchdog.recoveryPublished = true;
    m_state->watchdog.recoveryScript = script;
    m_state->watchdog.recoverySignature = signature;
}

void CloudSim::setMachinePingAnswer(const std::string& settings) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->watchdog.machinePingAnswer = settings;
}

WatchdogLedger CloudSim::watchdog() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->watchdog;
}

bool CloudSim::waitForWatchdog(const std::function<bool(const WatchdogLedger&)>& ready,
                               std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return ready(m_state->watchdog); });
}

void CloudSim::setObjectStoreCredential(const std::string& accessKeyId, const std::string& secretAccessKey) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->objectStore.accessKeyId = accessKeyId;
    m_state->objectStore.secretAccessKey = secretAccessKey;
}

void CloudSim::setObjectStoreStatus(int status) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->objectStore.status = status;
}

std::vector<StoredObject> CloudSim::storedObjects() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->objectStore.objects;
}

} // namespace cloudsim
