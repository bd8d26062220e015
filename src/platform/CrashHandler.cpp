#include "platform/CrashHandler.h"

#include "agentlib/core/SignalStack.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Everything the handler touches is set up in advance: it may only make
// async-signal-safe calls.
char g_prefix[1024];
std::size_t g_prefixLength = 0;

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::size_t appendText(char* buffer, std::size_t at, std::size_t size, const char* text) {
    while (*text != '\0' && at + 1 < size) buffer[at++] = *text++;
    buffer[at] = '\0';
    return at;
}

std::size_t appendNumber(char* buffer, std::size_t at, std::size_t size, unsigned long long value, int base) {
    char digits[32];
    int n = 0;
    do {
        const int digit = static_cast<int>(value % static_cast<unsigned>(base));
        digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= static_cast<unsigned>(base);
    } while (value != 0 && n < 32);
    while (n > 0 && at + 1 < size) buffer[at++] = digits[--n];
    buffer[at] = '\0';
    return at;
}

void writeText(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void copyMaps(int fd) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(maps, buffer, sizeof buffer)) > 0) writeText(fd, buffer, static_cast<std::size_t>(n));
    ::close(maps);
}

void onCrash(int signal, siginfo_t* info, void* /*context*/) {
    const int savedErrno = errno;
    char path[sizeof g_prefix + 64];
    std::memcpy(path, g_prefix, g_prefixLength + 1);
    std::size_t at = g_prefixLength;
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(::getpid()), 10);
    at = appendText(path, at, sizeof path, ".");
    at = appendNumber(path, at, sizeof path, static_cast<unsigned long long>(std::time(nullptr)), 10);
    appendText(path, at, sizeof path, ".dmp");

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        char line[128];
        std::size_t n = appendText(line, 0, sizeof line, "signal ");
        n = appendNumber(line, n, sizeof line, static_cast<unsigned long long>(signal), 10);
        n = appendText(line, n, sizeof line, "\naddress 0x");
        n = appendNumber(line, n, sizeof line, reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr),
                         16);
        n = appendText(line, n, sizeof line, "\nstack:\n");
        writeText(fd, line, n);
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        writeText(fd, "maps:\n", 6);
        copyMaps(fd);
        ::close(fd);
    }
    errno = savedErrno;
    // SA_RESETHAND restored the default action: the kernel ends the process
    // (with a core where allowed) once the signal is delivered again.
    ::raise(signal);
}

}  // namespace

bool installCrashHandler(const std::string& folder, const std::string& exeName) {
    const std::string prefix = folder + "/" + exeName + ".";
    if (prefix.size() + 1 > sizeof g_prefix) return false;
    std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
    g_prefixLength = prefix.size();

    // backtrace() loads its unwinder on first use; that must not happen in
    // the handler.
    void* frames[4];
    ::backtrace(frames, 4);

    // The runtime's threads make their own as they start.
    ensureThreadSignalStack();

    struct sigaction action {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) return false;
    }
    return true;
}

bool enableCoreDumps() {
    struct rlimit limit {};
    bool ok = ::getrlimit(RLIMIT_CORE, &limit) == 0;
    if (ok && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ok = ::setrlimit(RLIMIT_CORE, &limit) == 0;
    }
    return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 && ok;
}

void pruneCrashDumps(const std::string& folder, int keep) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> dumps;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".dmp" || !entry.is_regular_file(ec)) continue;
        dumps.emplace_back(entry.last_write_time(ec), entry.path());
    }
    if (static_cast<int>(dumps.size()) <= std::max(keep, 0)) return;
    std::sort(dumps.begin(), dumps.end());
    const std::size_t remove = dumps.size() - static_cast<std::size_t>(std::max(keep, 0));
    for (std::size_t i = 0; i < remove; ++i) fs::remove(dumps[i].second, ec);
}
