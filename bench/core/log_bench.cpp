// Lines logged to the main log file, as every component writes them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agentlib/core/Config.h"
#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogSetup.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/StorageMap.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

// The built-in defaults under run-time values pointing the log at a
// temporary folder (removed at exit). Compression is off so that rotations
// do not start background work during the measurement.
class LogStack {
public:
    LogStack() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesto-logbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::abort();
        }
        m_folder = pattern;
        m_runtime = std::make_shared<StorageVolatile>(StorageVolatile::Values{
            {"log-dir", m_folder.string()},
            {"log-name.global", "KestoAgent.log"},
            {"Logger.default.compress", "false"},
        });
        Config::global().reset();
        Config::global().addStorage(std::make_shared<StorageMap>(
            std::vector<std::shared_ptr<Storage>>{std::make_shared<StorageMemFile>("agent_config"), m_runtime}));
    }
    ~LogStack() {
        setMainLogger(nullptr);
        Config::global().reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    void init(const std::string& flush) {
        m_runtime->set("Logger.global.flush", flush);
        initLogging("global");
    }

private:
    std::filesystem::path m_folder;
    std::shared_ptr<StorageVolatile> m_runtime;
};

LogStack& stack() {
    static LogStack instance;
    return instance;
}

const std::string kLine = "WebSocket connected to wss://tenant.example/agents/0123abcd/api after 3 attempts";

// Outside any actor: the domain-prefix lookup finds no key and throws nothing.
void BM_LogToFileFlushed(benchmark::State& state) {
    if (state.thread_index() == 0) {
        stack().init("true");
    }
    for (auto _ : state) {
        log(6, kLine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToFileFlushed)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_LogToFileUnflushed(benchmark::State& state) {
    stack().init("false");
    for (auto _ : state) {
        log(6, kLine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToFileUnflushed);

// For comparison: the same line when the prefix is read with getString and
// the StorageException of the absent key is caught on every line.
void BM_LogToFileWithThrowingPrefixRead(benchmark::State& state) {
    stack().init("true");
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(config().getString("domain-prefix"));
        } catch (const StorageException&) {
        }
        log(6, kLine);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToFileWithThrowingPrefixRead);

// A tenant actor's line: source "domain name(id)".
Config* g_actorConfig = nullptr;
Config* benchActorConfig() { return g_actorConfig; }
bool benchActorName(std::string& nameAndId) {
    nameAndId = "Agent(7)";
    return true;
}

void BM_LogToFileFromTenantActor(benchmark::State& state) {
    stack().init("true");
    Config actorConfig(Config::global());
    actorConfig.addStorage(
        std::make_shared<StorageVolatile>(StorageVolatile::Values{{"domain-prefix", "acme.example"}}));
    g_actorConfig = &actorConfig;
    setCurrentActorHooks(benchActorConfig, benchActorName);
    for (auto _ : state) {
        log(6, kLine);
    }
    setCurrentActorHooks(nullptr, nullptr);
    g_actorConfig = nullptr;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToFileFromTenantActor);

// What a debug line costs a caller while the level keeps it out.
void BM_DebugLineBelowLevel(benchmark::State& state) {
    stack().init("true");
    for (auto _ : state) {
        if (logLevel() > 6) {
            log(7, "state " + std::to_string(state.iterations()));
        }
    }
}
BENCHMARK(BM_DebugLineBelowLevel);

}  // namespace
