#pragma once
// An actor system with the built-in configuration and an installed select
// front, for the session benchmarks.

#include <Poco/Net/DatagramSocket.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/Config.h"
#include "agentlib/actor/InitPlatform.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/Selecter.h"

// Installs the select front. With KESTO_BENCH_IDLE_SOCKET=1 it also keeps
// one idle socket waiting there, as the agent's cloud link always does: the
// select actor then sleeps in its wait between a benchmark's requests
// instead of going quiet whenever the last one is answered.
class SessionBenchRoot : public Actor {
public:
    void preStart() override {
        Selecter::installGlobal();
        const char* idle = std::getenv("KESTO_BENCH_IDLE_SOCKET");
        if (idle && std::string(idle) == "1") {
            m_idle = std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), false);
            SelecterBase::select(m_idle, PollEngine::READ, -1);
        }
    }

private:
    std::shared_ptr<Poco::Net::DatagramSocket> m_idle;
};

class SessionBenchSystem {
public:
    SessionBenchSystem() {
        // As the program's start-up does.
        tuneMemoryAllocator();
        setLogLevel(3);
        m_storage = std::make_shared<StorageVolatile>();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        Config::global().reset();
        Config::global().addStorage(m_storage);
    }
    void set(const std::string& key, const std::string& value) { m_storage->set(key, value); }
    void start() {
        startActorSystem(Props::props<SessionBenchRoot>());
        while (!g_selecter.load()) std::this_thread::yield();
    }
    ~SessionBenchSystem() {
        shutdownActorSystem();
        std::atomic<bool> done{false};
        std::thread waker([&done] {
            while (!done.load()) {
                if (Selecter* front = g_selecter.load()) front->wakeup();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        awaitActorSystem();
        done = true;
        waker.join();
        Selecter::resetGlobal();
    }

private:
    std::shared_ptr<StorageVolatile> m_storage;
};

// Counts payload bytes (or messages) that reach an actor; each message is
// released as soon as it is counted.
struct Tally {
    std::mutex lock;
    std::condition_variable changed;
    int64_t bytes = 0;
    int64_t messages = 0;

    void add(int64_t n) {
        std::lock_guard<std::mutex> guard(lock);
        bytes += n;
        ++messages;
        changed.notify_all();
    }
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(*this); });
    }
};
