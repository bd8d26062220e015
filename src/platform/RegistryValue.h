#pragma once
// One typed value of a registry key. The type numbers are the registry's own
// (REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4): log lines and
// diagnostics print them.

#include <cstdint>
#include <string>

enum class RegistryType : uint32_t {
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
};

struct RegistryValue {
    std::string name;
    RegistryType type = RegistryType::Sz;
    // Text of sz and expand_sz values, raw bytes of binary values.
    std::string data;
    // Only for dword values.
    uint32_t dword = 0;

    static RegistryValue text(const std::string& name, const std::string& value) {
        return RegistryValue{name, RegistryType::Sz, value, 0};
    }
    static RegistryValue expandText(const std::string& name, const std::string& value) {
        return RegistryValue{name, RegistryType::ExpandSz, value, 0};
    }
    static RegistryValue number(const std::string& name, uint32_t value) {
        return RegistryValue{name, RegistryType::Dword, std::string(), value};
    }
    static RegistryValue bytes(const std::string& name, const std::string& value) {
        return RegistryValue{name, RegistryType::Binary, value, 0};
    }

    bool operator==(const RegistryValue&) const = default;
};

// Value names match without regard to ASCII case, as in the registry.
bool registryNameEquals(const std::string& a, const std::string& b);
