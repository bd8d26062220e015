#pragma once
// Ends the actor system while the select front is installed. The select actor
// may sit in a wait of up to 10 s; it is woken until the system has ended so
// that its stop is handled at once. Free of the test framework, so that the
// benchmarks use it too.

#include <atomic>
#include <chrono>
#include <thread>

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/net/Selecter.h"

inline void shutdownActorSystemWakingSelectFront() {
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
}
