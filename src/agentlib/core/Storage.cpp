#include "agentlib/core/Storage.h"

#include <atomic>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "agentlib/core/StorageException.h"

int32_t Storage::getInt(const std::string& key) {
    return parseInt(getString(key));
}

bool Storage::tryGetString(const std::string& key, std::string& out) {
    try {
        out = getString(key);
        return true;
    } catch (const StorageException&) {
        return false;
    }
}

int32_t Storage::parseInt(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(begin, &end, 0);
    // long is 64 bits here, so the 32-bit range is checked explicitly.
    if (end == begin || errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
        parsed > std::numeric_limits<int32_t>::max()) {
        throw StorageException("Not an int value: " + value);
    }
    // An embedded NUL ends strtol early; it is trailing text like any other.
    if (end != begin + value.size()) {
        throw StorageException("Non-numeric text after int " + value);
    }
    return static_cast<int32_t>(parsed);
}

namespace {
std::atomic<uint64_t> g_changes{1};
std::atomic<void (*)()> g_changeHook{nullptr};
}  // namespace

void Storage::noteChange() {
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    if (auto hook = g_changeHook.load(std::memory_order_acquire)) hook();
}

void Storage::setChangeHook(void (*hook)()) {
    g_changeHook.store(hook, std::memory_order_release);
}

uint64_t Storage::changeCount() {
    return g_changes.load(std::memory_order_acquire);
}

std::function<void()> Storage::prepareLoad() {
    return [this] { load(); };
}
