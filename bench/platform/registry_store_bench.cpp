// The registry store on the service's hot paths: the agent writes its ping
// counter into the main key at every ping, and the helpers read single values.
#include "platform/FileRegistryStore.h"
#include "service/AgentRegistry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A store with the main key holding about as many values as an installed
// collector keeps (about 40).
class StoreFolder {
public:
    StoreFolder() {
        char pattern[] = "/tmp/kesto-registry-bench-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ::setenv("KESTO_REGISTRY_ROOT", (m_folder + "/registry").c_str(), 1);
        setRegistryStore(nullptr);
        for (int i = 0; i < 40; ++i) setRegistryString("value-" + std::to_string(i), std::string(40, 'x'));
    }
    ~StoreFolder() {
        std::filesystem::remove_all(m_folder);
        ::unsetenv("KESTO_REGISTRY_ROOT");
    }

private:
    std::string m_folder;
};

void BM_GetRegistryString(benchmark::State& state) {
    StoreFolder folder;
    setRegistryString("tenant-url", "https://acme.example.com");
    for (auto _ : state) {
        benchmark::DoNotOptimize(getRegistryString("tenant-url"));
    }
}
BENCHMARK(BM_GetRegistryString);

void BM_SetRegistryDword(benchmark::State& state) {
    StoreFolder folder;
    int32_t ping = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setRegistryDword("agent-ping-watchdog", ++ping));
    }
}
BENCHMARK(BM_SetRegistryDword)->Unit(benchmark::kMicrosecond);

}  // namespace
