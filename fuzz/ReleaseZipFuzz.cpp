// A release archive of any content, unpacked into a fresh folder with a
// small cap: whatever it holds, nothing lands outside the folder, no
// symbolic link is made, and no more than the cap is written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/release/ReleaseUnpack.h"

namespace {

constexpr uint64_t kCap = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    namespace fs = std::filesystem;
    // The archive's bytes, as the verified download holds them.
    const std::string archive(reinterpret_cast<const char*>(data), size);
    const std::string target = fuzzWorkFolder() + "/unpacked";
    fs::remove_all(target);
    fs::create_directory(target);
    try {
        for (const std::string& link : ReleaseUnpack::symlinkEntries(archive)) fuzzCheck(link.size() <= size);
    } catch (const std::runtime_error&) {
    }
    try {
        ReleaseUnpack::unpackZip(archive, target, kCap);
    } catch (const std::runtime_error&) {
    }
    // The target is all the work folder holds: nothing was written beside it.
    size_t besides = 0;
    for (const auto& entry : fs::directory_iterator(fuzzWorkFolder())) {
        (void)entry;
        ++besides;
    }
    fuzzCheck(besides == 1);
    uint64_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        fuzzCheck(!entry.is_symlink());
        if (entry.is_regular_file()) written += entry.file_size();
    }
    fuzzCheck(written <= kCap);
    fs::remove_all(target);
    return 0;
}
