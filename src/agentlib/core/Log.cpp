#include "agentlib/core/Log.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/ShellLog.h"

namespace {

struct LogState {
    std::mutex mutex;
    std::shared_ptr<AbstractLogger> mainLogger;
    std::shared_ptr<const LogHook> hook;
};

// Created on first use and never destroyed: objects destroyed at exit may
// still log. The hook is dropped at exit (it may refer to objects that die
// with the process); the main logger stays.
LogState& state() {
    static LogState* const instance = [] {
        auto* created = new LogState;
        std::atexit([] {
            std::lock_guard guard(state().mutex);
            state().hook.reset();
        });
        return created;
    }();
    return *instance;
}

std::atomic<int> g_level{6};

thread_local bool t_inHook = false;

}  // namespace

std::shared_ptr<AbstractLogger> mainLogger() {
    auto& s = state();
    std::lock_guard guard(s.mutex);
    return s.mainLogger;
}

void setMainLogger(std::shared_ptr<AbstractLogger> logger) {
    auto& s = state();
    std::unique_lock guard(s.mutex);
    s.mainLogger.swap(logger);
    guard.unlock();
    // The previous logger (now in `logger`) dies here, outside the lock,
    // unless another thread is still writing through it.
}

void log(int level, const std::string& text) {
    if (auto logger = mainLogger()) {
        logger->log(level, text);
    } else {
        callLogHook("log uninitialized", text);
    }
}

int logLevel() {
    return g_level.load(std::memory_order_relaxed);
}

void setLogLevel(int level) {
    g_level.store(level, std::memory_order_relaxed);
}

void setLogHook(LogHook hook) {
    auto replacement = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    auto& s = state();
    std::unique_lock guard(s.mutex);
    s.hook.swap(replacement);
    guard.unlock();
}

void callLogHook(const std::string& first, const std::string& second) {
    std::shared_ptr<const LogHook> hook;
    {
        auto& s = state();
        std::lock_guard guard(s.mutex);
        hook = s.hook;
    }
    // A hook that logs while no logger works would come straight back here.
    if (!hook || t_inHook) {
        std::fprintf(stderr, "%s (%s)\n", first.c_str(), second.c_str());
        return;
    }
    t_inHook = true;
    try {
        (*hook)(first, second);
    } catch (const std::exception& e) {
        // Logging never throws into its caller; a failing hook (its store
        // unwritable) leaves the line on standard error instead.
        std::fprintf(stderr, "%s (%s) [log hook failed: %s]\n", first.c_str(), second.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s (%s) [log hook failed]\n", first.c_str(), second.c_str());
    }
    t_inHook = false;
}

void logPlain(const std::string& text) {
    if (auto logger = mainLogger()) {
        logger->logRaw(6, text);
    } else {
        callLogHook("log uninitialized", text);
    }
}

void logShell(const std::string& text) {
    auto shell = std::dynamic_pointer_cast<ShellLog>(mainLogger());
    if (shell) {
        shell->fileLog()->log(6, text);
    }
}

void logInformation(const std::string& text) {
    if (logLevel() >= 6) log(6, text);
}
