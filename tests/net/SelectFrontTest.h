#pragma once
// A fixture for tests of actors that wait on sockets: a running actor system
// with the select front installed, and a stop that wakes the select actor so
// the system ends at once instead of after its current wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "actor/ActorTestSupport.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "net/SelectFrontStop.h"

class SelectFrontTest : public ActorTest {
protected:
    // Starts the system (after the test has set its keys) and installs the
    // front on a dispatcher thread.
    void startWithSelectFront() {
        startSystem();
        m_installer = spawn(scripted([](ScriptedActor& actor) { actor.onStart = [] { Selecter::installGlobal(); }; }),
                            "Installer");
        for (int i = 0; i < 30000 && g_selecter.load() == nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_NE(g_selecter.load(), nullptr);
    }

    // The select actor may sit in a wait of up to 10 s; wake it until the
    // system has ended so that its stop is handled at once.
    void stopSystemWakingTheSelectActor() {
        m_installer.reset();
        m_started = false;
        shutdownActorSystemWakingSelectFront();
    }

    // Common start for network tests: no SIGPIPE, TLS set up.
    static void initNetworkTest() {
        std::signal(SIGPIPE, SIG_IGN);
        initNetworkSecurity();
    }

    // The built-in defaults, copied into the test's own layer so that setKey
    // can change any of them.
    void copyBuiltInDefaults() {
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
    }

    ActorRef m_installer;
};
