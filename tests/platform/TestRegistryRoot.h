#pragma once
// A private registry for one test: a fresh folder under /tmp named by
// KESTO_REGISTRY_ROOT while the object lives, removed afterwards.

#include "platform/RegistryStore.h"
#include "TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TestRegistryRoot {
public:
    // `base` is where the temporary folder goes (empty: the system's
    // temporary folder); tests about locking rather than the disk pass a
    // memory file system, where a rename does not wait behind other
    // processes' disk writes.
    explicit TestRegistryRoot(const std::string& base = "") : m_scratch("kesto-registry", base) {
        m_folder = m_scratch.path().string();
        ::setenv("KESTO_REGISTRY_ROOT", (m_folder + "/registry").c_str(), 1);
        setRegistryStore(nullptr);
    }
    ~TestRegistryRoot() {
        setRegistryStore(nullptr);
        ::unsetenv("KESTO_REGISTRY_ROOT");
    }
    TestRegistryRoot(const TestRegistryRoot&) = delete;
    TestRegistryRoot& operator=(const TestRegistryRoot&) = delete;

    // The temporary folder; the store lies in its "registry" subfolder.
    const std::string& folder() const { return m_folder; }
    std::string root() const { return m_folder + "/registry"; }

private:
    TempFolder m_scratch;
    std::string m_folder;
};
