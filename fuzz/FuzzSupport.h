#pragma once
// Set-up shared by the fuzz targets: a quiet log (lines are still built, the
// hook drops them) and a 1 MiB decompression cap so one input cannot use up
// the fuzzer's memory limit.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageVolatile.h"

inline void fuzzSetUp() {
    static const bool ready = [] {
        setLogHook([](const std::string&, const std::string&) {});
        Config::global().addStorage(std::make_shared<StorageVolatile>(
            StorageVolatile::Values{{"Codec.max-uncompressed-bytes", "1048576"}}));
        return true;
    }();
    (void)ready;
}

// A broken invariant of the codec: stop with a crash the fuzzer reports.
inline void fuzzCheck(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A folder of this fuzzer process's own under /tmp, for targets that read
// or write files; removed when the process ends.
inline const std::string& fuzzWorkFolder() {
    static const std::string folder = [] {
        char name[] = "/tmp/kesto-fuzz-XXXXXX";
        if (!mkdtemp(name)) std::abort();
        return std::string(name);
    }();
    static const bool removedAtExit = [] {
        std::atexit([] { std::filesystem::remove_all(folder); });
        return true;
    }();
    (void)removedAtExit;
    return folder;
}
