// Unpacking release archives as python3's zipfile writes them: stored and
// deflated entries, archives written to a pipe (sizes and checksums after
// the data), and archives damaged after they were made.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agentlib/release/ReleaseUnpack.h"
#include "TempFolder.h"
#include "release/ReleaseTestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string name;
    std::string data;
};

enum class Method { Stored, Deflated, Bzip2 };

// `streamed`: written to a pipe, as `zip - …` does, so each entry's sizes
// and checksum follow its data.
std::string zipOf(const std::vector<Entry>& entries, Method method, bool streamed = false) {
    TempFolder work;
    const char* constant = method == Method::Stored     ? "ZIP_STORED"
                           : method == Method::Deflated ? "ZIP_DEFLATED"
                                                        : "ZIP_BZIP2";
    const std::string script = std::string("import sys, zipfile\n") +
                               "out = open(sys.argv[1], 'wb')\n"
                               "target = out\n"
                               "if sys.argv[2] == '1':\n"
                               "    class Pipe:\n"
                               "        def __init__(self, f): self.f = f\n"
                               "        def write(self, b): return self.f.write(b)\n"
                               "        def flush(self): self.f.flush()\n"
                               "    target = Pipe(out)\n"
                               "z = zipfile.ZipFile(target, 'w', zipfile." + constant + ")\n"
                               "args = sys.argv[3:]\n"
                               "for i in range(0, len(args), 2):\n"
                               "    z.writestr(args[i], open(args[i + 1], 'rb').read())\n"
                               "z.close()\n"
                               "out.close()\n";
    TempFolder::write(work.file("make.py"), script);
    std::vector<std::string> args = {work.file("make.py"), work.file("out.zip"), streamed ? "1" : "0"};
    int n = 0;
    for (const Entry& entry : entries) {
        const std::string file = work.file("entry" + std::to_string(n++));
        TempFolder::write(file, entry.data);
        args.insert(args.end(), {entry.name, file});
    }
    std::string output;
    EXPECT_EQ(runProgram("python3", args, &output), 0) << output;
    return TempFolder::read(work.file("out.zip"));
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Where `needle` first stands in the archive (a stored entry's data).
std::size_t offsetOf(const std::string& archive, const std::string& needle) {
    const std::size_t at = archive.find(needle);
    EXPECT_NE(at, std::string::npos);
    return at;
}

class ReleaseUnpackTest : public ::testing::Test {
protected:
    std::string unpackError(const std::string& archive, uint64_t cap = 1 << 30) {
        try {
            ReleaseUnpack::unpackZip(archive, m_out.path().string(), cap);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }
    std::string unpacked(const std::string& name) const { return TempFolder::read((m_out.path() / name).string()); }

    TempFolder m_out;
};

struct GoodCase {
    const char* name;
    Method method;
    bool streamed;
};

class ReleaseUnpackGood : public ReleaseUnpackTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(ReleaseUnpackGood, EveryEntryComesOutByteForByte) {
    // Larger than one output block, incompressible and compressible, empty.
    const std::vector<Entry> entries = {{"bin/KestoService", randomBytes(3 * 1024 * 1024 + 17, 1)},
                                        {"bin/lib/notes.txt", std::string(2 * 1024 * 1024, 'k')},
                                        {"bin/empty", ""}};
    ASSERT_EQ(unpackError(zipOf(entries, GetParam().method, GetParam().streamed)), "");
    for (const Entry& entry : entries) EXPECT_EQ(unpacked(entry.name), entry.data) << entry.name;
}

INSTANTIATE_TEST_SUITE_P(Archives, ReleaseUnpackGood,
                         ::testing::Values(GoodCase{"Stored", Method::Stored, false},
                                           GoodCase{"Deflated", Method::Deflated, false},
                                           GoodCase{"StoredThroughAPipe", Method::Stored, true},
                                           GoodCase{"DeflatedThroughAPipe", Method::Deflated, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseUnpackTest, AByteChangedInStoredDataFailsTheChecksum) {
    const std::string data = randomBytes(200000, 2);
    std::string archive = zipOf({{"bin/KestoService", data}}, Method::Stored);
    archive[offsetOf(archive, data) + 100000] ^= 0x01;
    EXPECT_EQ(unpackError(archive), "decompression failure: checksum mismatch in bin/KestoService");
}

TEST_F(ReleaseUnpackTest, DamagedDeflatedDataIsRefused) {
    std::string archive = zipOf({{"bin/KestoService", std::string(500000, 'a') + randomBytes(1000, 3)}},
                                Method::Deflated);
    // The deflate stream starts after the 30-byte local header and the name.
    const std::size_t data = 30 + std::string("bin/KestoService").size();
    for (std::size_t i = data; i < data + 8; ++i) archive[i] = static_cast<char>(0xff);
    const std::string error = unpackError(archive);
    EXPECT_EQ(error.rfind("decompression failure: ", 0), 0u) << error;
    EXPECT_NE(error.find("bin/KestoService"), std::string::npos) << error;
}

TEST_F(ReleaseUnpackTest, AnUnknownCompressionMethodIsRefused) {
    const std::string error = unpackError(zipOf({{"bin/KestoService", "x"}}, Method::Bzip2));
    EXPECT_EQ(error.rfind("decompression failure: ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(m_out.path() / "bin/KestoService"));
}

TEST_F(ReleaseUnpackTest, ACutShortArchiveIsRefused) {
    const std::string archive = zipOf({{"bin/KestoService", randomBytes(100000, 4)}}, Method::Stored);
    EXPECT_EQ(unpackError(archive.substr(0, archive.size() / 2)).rfind("decompression failure: ", 0), 0u);
}

TEST_F(ReleaseUnpackTest, TheBytesInflatedAreCappedWhateverTheArchiveDeclares) {
    // A bomb: both headers claim 1000 bytes, the data inflates to 3 MiB.
    std::string archive = zipOf({{"bin/KestoService", std::string(3 * 1024 * 1024, 'z')}}, Method::Deflated);
    const auto setSize = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((1000 >> (8 * i)) & 0xff);
    };
    setSize(22);  // the local header's uncompressed size
    setSize(offsetOf(archive, std::string("PK\x01\x02", 4)) + 24);  // the central directory's
    EXPECT_EQ(unpackError(archive, 1024 * 1024), "decompression failure: release unpacks to more than 1048576 bytes");
}

}  // namespace
