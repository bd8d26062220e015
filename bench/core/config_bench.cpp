// Reads through the start-up stack of five layers, as every component does at
// each use of a setting.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/core/Config.h"
#include "agentlib/core/StorageFsys.h"
#include "agentlib/core/StorageMap.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

// Built once for the whole run, in a temporary folder removed at exit.
class Stack {
public:
    Stack() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kesto-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::abort();
        }
        m_folder = pattern;
        std::ofstream(m_folder / "extra.conf") << "ping.interval = 24000\ndebug = 0\n";
        std::ofstream(m_folder / "registry.conf") << "agent-id = 1234\ntenant-secret = s\n";
        Config::global().reset();
        Config::global().addStorage(std::make_shared<StorageMap>(std::vector<std::shared_ptr<Storage>>{
            std::make_shared<StorageMemFile>("agent_config"), std::make_shared<StorageMemFile>("buildinfo"),
            std::make_shared<StorageVolatile>(StorageVolatile::Values{{"agent-type", "WindowsService"}}),
            std::make_shared<StorageFsys>((m_folder / "extra.conf").string()),
            std::make_shared<StorageFsys>((m_folder / "registry.conf").string())}));
    }
    ~Stack() {
        Config::global().reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

private:
    std::filesystem::path m_folder;
};

void ensureStack() {
    static Stack stack;
}

void BM_GetStringDefault(benchmark::State& state) {
    ensureStack();
    const std::string key = "FlowdexCollector.device-flow-limit-burst-multiplier";
    for (auto _ : state) {
        benchmark::DoNotOptimize(config().getString(key));
    }
}
BENCHMARK(BM_GetStringDefault);
BENCHMARK(BM_GetStringDefault)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetStringDefault)->Threads(8)->UseRealTime();

void BM_GetStringTopLayer(benchmark::State& state) {
    ensureStack();
    const std::string key = "agent-id";
    for (auto _ : state) {
        benchmark::DoNotOptimize(config().getString(key));
    }
}
BENCHMARK(BM_GetStringTopLayer);

void BM_GetInt(benchmark::State& state) {
    ensureStack();
    const std::string key = "ping.interval";
    for (auto _ : state) {
        benchmark::DoNotOptimize(config().getInt(key));
    }
}
BENCHMARK(BM_GetInt);

// Logging looks up domain-prefix on every line; outside tenant actors no
// layer holds it.
void BM_TryGetStringAbsent(benchmark::State& state) {
    ensureStack();
    const std::string key = "domain-prefix";
    std::string value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(config().tryGetString(key, value));
    }
}
BENCHMARK(BM_TryGetStringAbsent);
BENCHMARK(BM_TryGetStringAbsent)->Threads(8)->UseRealTime();

void BM_TryGetStringPresent(benchmark::State& state) {
    ensureStack();
    const std::string key = "MessageTally.enabled";
    std::string value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(config().tryGetString(key, value));
    }
}
BENCHMARK(BM_TryGetStringPresent);

// What a caller pays when it asks with getString and catches the miss.
void BM_GetStringAbsentCaught(benchmark::State& state) {
    ensureStack();
    const std::string key = "domain-prefix";
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(config().getString(key));
        } catch (const std::exception&) {
        }
    }
}
BENCHMARK(BM_GetStringAbsentCaught);

void BM_Reload(benchmark::State& state) {
    ensureStack();
    for (auto _ : state) {
        config().load();
    }
}
BENCHMARK(BM_Reload);

}  // namespace
