#pragma once
// Release managers for tests: the process exit recorded instead of made;
// either the real attempt (downloads through the HTTP manager) or attempts
// the test completes itself; or no handling of requests at all, only a
// record of them (for the upgrader's tests).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/actor/Promise.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "agentlib/release/BaseReleaseManager.h"

// What the test release managers did.
struct ManagerRecord {
    // "exit <status>", "attempt <version>", "armed" (a try), "reserve checked",
    // "request <request>"
    Probe events;
    std::mutex lock;
    std::vector<std::shared_ptr<Promise>> attempts;
    std::vector<std::pair<ReleaseManagerMessage, ActorRef>> requests;

    std::shared_ptr<Promise> attempt(size_t index) {
        std::lock_guard<std::mutex> guard(lock);
        return index < attempts.size() ? attempts[index] : nullptr;
    }
    size_t attemptCount() {
        std::lock_guard<std::mutex> guard(lock);
        return attempts.size();
    }
};

class RecordingReleaseManager : public BaseReleaseManager {
public:
    enum class Attempts { Real, Scripted };

    RecordingReleaseManager(std::shared_ptr<ManagerRecord> record, Attempts attempts, ActorRef health)
        : BaseReleaseManager("KestoService", "KestoAgentService", std::move(health)),
          m_record(std::move(record)),
          m_attempts(attempts) {}

    static Props props(std::shared_ptr<ManagerRecord> record, Attempts attempts, ActorRef health = ActorRef()) {
        return Props([record, attempts, health]() -> Actor* { return new RecordingReleaseManager(record, attempts, health); });
    }

    void exitProcess(int status) override { m_record->events.record("exit " + std::to_string(status)); }
    void tryArmed() override { m_record->events.record("armed"); }
    void reserveCheckOver() override { m_record->events.record("reserve checked"); }
    Props httpWorkerProps() override { return HttpManager::props(); }
    std::shared_ptr<Future> processUpgrade(const std::string& version) override {
        if (m_attempts == Attempts::Real) return BaseReleaseManager::processUpgrade(version);
        auto promise = Promise::makePromise(-1);
        {
            std::lock_guard<std::mutex> guard(m_record->lock);
            m_record->attempts.push_back(promise);
        }
        m_record->events.record("attempt " + version);
        return promise;
    }

private:
    std::shared_ptr<ManagerRecord> m_record;
    Attempts m_attempts;
};

// Only records the requests it gets (with their senders).
class RequestRecorder : public RecordingReleaseManager {
public:
    using RecordingReleaseManager::RecordingReleaseManager;
    static Props props(std::shared_ptr<ManagerRecord> record) {
        return Props([record]() -> Actor* { return new RequestRecorder(record, Attempts::Scripted, ActorRef()); });
    }
    void receive(const ReleaseManagerMessage& message) override {
        {
            std::lock_guard<std::mutex> guard(m_recordRef->lock);
            m_recordRef->requests.emplace_back(message, sender());
        }
        m_recordRef->events.record("request " + ReleaseManagerMessage::Request_Name(message.request()));
    }
    RequestRecorder(std::shared_ptr<ManagerRecord> record, Attempts attempts, ActorRef health)
        : RecordingReleaseManager(record, attempts, std::move(health)), m_recordRef(std::move(record)) {}

private:
    std::shared_ptr<ManagerRecord> m_recordRef;
};

inline MessagePtr releaseManagerRequest(ReleaseManagerMessage::Request request, const std::string* url,
                                        const std::string* version) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    ReleaseManagerMessage* out = message->protocol.mutable_v1()->mutable_internal()->mutable_release_manager();
    out->set_request(request);
    if (url) out->set_release_url(*url);
    if (version) out->set_release_spec(*version);
    return message;
}

inline MessagePtr releaseManagerResponse(ReleaseManagerMessage::Response response) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    message->protocol.mutable_v1()->mutable_internal()->mutable_release_manager()->set_response(response);
    return message;
}
