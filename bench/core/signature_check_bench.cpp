// The signature check of a 100 MB file beside `openssl dgst -sha512 -verify`
// on the same file, signature and key, alternating, in one run. Prints each
// round and the ratio of the medians (ours / openssl; below 1: faster).
//
//   build/bench/bench/bench_core_signature_check [rounds] [megabytes] [keys folder]
//
// Run from the source folder, or name the folder of the test keys
// (tests/fixtures/keys) as the third argument.

#include "../support/BenchTiming.h"
#include "agentlib/core/SignatureCheck.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string kKeys = "tests/fixtures/keys/";

int run(const std::vector<std::string>& args, std::string* output = nullptr) {
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch("openssl", args, nullptr, &out, &out);
    Poco::PipeInputStream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (output) *output = text;
    return handle.wait();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const long megabytes = argc > 2 ? std::atol(argv[2]) : 100;
    if (argc > 3) kKeys = std::string(argv[3]) + "/";
    char folderPattern[] = "/tmp/kesto-sigbench-XXXXXX";
    if (!::mkdtemp(folderPattern)) return 1;
    const std::string folder = folderPattern;
    const std::string data = folder + "/release";
    const std::string signature = folder + "/release.sig";
    {
        std::ofstream out(data, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<uint64_t> block(1 << 17);
        for (long written = 0; written < megabytes << 20; written += static_cast<long>(block.size() * 8)) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    if (run({"dgst", "-sha512", "-sign", kKeys + "pubkey_private.pem", "-out", signature, data}) != 0) {
        std::cerr << "openssl could not sign\n";
        return 1;
    }
    const std::string key = readAll(kKeys + "pubkey.pem");
    const std::string sig = readAll(signature);

    std::vector<double> ours;
    std::vector<double> peer;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::string why;
        const bool valid = verifyFileSignature(key, data, sig, &why);
        auto end = std::chrono::steady_clock::now();
        if (!valid) {
            std::cerr << "check failed: " << why << "\n";
            return 1;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(end - start).count());

        std::string text;
        start = std::chrono::steady_clock::now();
        const int status = run({"dgst", "-sha512", "-verify", kKeys + "pubkey.pem", "-signature", signature, data}, &text);
        end = std::chrono::steady_clock::now();
        if (status != 0 || text.find("Verified OK") == std::string::npos) {
            std::cerr << "openssl did not verify: " << text << "\n";
            return 1;
        }
        peer.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        std::printf("round %d: ours %.1f ms, openssl %.1f ms\n", round + 1, ours.back(), peer.back());
    }
    std::printf("%ld MB: median ours %.1f ms, openssl %.1f ms, ratio %.3f\n", megabytes, median(ours), median(peer),
                median(ours) / median(peer));
    std::filesystem::remove_all(folder);
    return 0;
}
