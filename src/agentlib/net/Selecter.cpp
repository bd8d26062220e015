#include "agentlib/net/Selecter.h"

#include <cstdlib>
#include <mutex>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Assert.h"
#include "agentlib/net/SelectActor.h"
#include "agentlib/net/SelectEngine.h"

std::atomic<Selecter*> g_selecter{nullptr};

namespace {

Selecter* installedSelecter() {
    Selecter* selecter = g_selecter.load();
    if (!selecter) systemAssert("g_selecter", __FILE_NAME__, __LINE__);
    if (!selecter->selectActor()) systemAssert("g_selecter->m_selectActor", __FILE_NAME__, __LINE__);
    return selecter;
}

}  // namespace

ActorRef SelecterBase::installedSelectActor() {
    return installedSelecter()->selectActor();
}

void SelecterBase::sendRequest(std::shared_ptr<Message const> request) {
    Selecter* selecter = installedSelecter();
    Actor::tell(selecter->selectActor(), std::move(request));
    selecter->wakeup();
}

Selecter::Selecter() : Selecter(createSelectEngine()) {}

Selecter::Selecter(PollEngine* engine) : m_engine(engine) {
    m_selectActor = Actor::actorOf(SelectActor::props(m_engine), "Selecter", Actor::currentDispatcher());
    Actor::watch(m_selectActor);
}

Selecter::~Selecter() {
    // Outside any handler (the exit handler) there is no current actor to
    // unwatch from or to send as.
    if (ActorCell::current()) Actor::unwatch(m_selectActor);
    Actor::tell(m_selectActor, Actor::POISON_PILL);
    m_engine->wakeup();
    ActorCell::awaitTermination(m_selectActor);
    m_selectActor.reset();
    delete m_engine;
}

void Selecter::wakeup() {
    m_engine->wakeup();
}

void Selecter::installGlobal() {
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { std::atexit(&Selecter::releaseAtExit); });
    delete g_selecter.exchange(new Selecter());
}

void Selecter::resetGlobal() {
    delete g_selecter.exchange(nullptr);
}

void Selecter::releaseAtExit() {
    Selecter* selecter = g_selecter.exchange(nullptr);
    if (!selecter) return;
    // Waiting at exit for an actor whose dispatcher may be gone would hang:
    // only a front whose actor has already ended is deleted.
    if (!selecter->m_selectActor || selecter->m_selectActor->state() == ActorCell::DEAD) {
        delete selecter;
        return;
    }
    Actor::tell(selecter->m_selectActor, Actor::POISON_PILL);
    selecter->m_engine->wakeup();
}
