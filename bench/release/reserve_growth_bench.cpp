// Growing the disk reserve from nothing to 100 MiB (zero blocks of 512 KiB,
// one fsync) beside `dd if=/dev/zero bs=512K count=200 conv=fsync` in the
// same folder, alternating, in one run. Prints each round and the ratio of
// the medians (ours / dd; below 1: faster).
//
//   build/bench/bench/bench_release_reserve_growth [rounds] [folder]
//
// The folder (default: the current one) decides the disk; use one on the
// disk the install folder lives on.

#include "../support/BenchTiming.h"
#include "agentlib/release/DiskReserve.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBytes = 100ull * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::string folder = argc > 2 ? argv[2] : ".";
    const std::string ours = folder + "/bench-reserve.txt";
    const std::string theirs = folder + "/bench-dd.bin";
    std::vector<double> oursTimes;
    std::vector<double> ddTimes;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove(ours);
        const double a = seconds([&] {
            DiskReserve::ScopedFile file(ours);
            if (file.resize(kBytes) != kBytes) std::fprintf(stderr, "reserve not grown to full size\n");
        });
        std::filesystem::remove(ours);
        std::filesystem::remove(theirs);
        const double b = seconds([&] {
            Poco::Pipe out;
            Poco::ProcessHandle dd = Poco::Process::launch(
                "dd", {"if=/dev/zero", "of=" + theirs, "bs=512K", "count=200", "conv=fsync"}, nullptr, &out, &out);
            Poco::PipeInputStream drain(out);
            std::string ignored((std::istreambuf_iterator<char>(drain)), std::istreambuf_iterator<char>());
            if (dd.wait() != 0) std::fprintf(stderr, "dd failed: %s\n", ignored.c_str());
        });
        std::filesystem::remove(theirs);
        oursTimes.push_back(a);
        ddTimes.push_back(b);
        std::printf("round %d: reserve %.3f s, dd %.3f s\n", round + 1, a, b);
    }
    std::printf("median: reserve %.3f s, dd %.3f s, ratio %.2f (target <= 1.2)\n", median(oursTimes), median(ddTimes),
                median(oursTimes) / median(ddTimes));
    return 0;
}
