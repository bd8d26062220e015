// The disk reserve file: growth with real zero blocks, cuts and removal,
// the metrics of a check, and a disk that fills up during growth (a file
// size limit in a child process).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/release/DiskReserve.h"
#include "TempFolder.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class DiskReserveTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setLogLevel(7);
        m_path = m_folder.file("KestoAgentService-reserve.txt");
        setKey("DiskReserve.margin-bytes", "524288");
    }

    void makeFile(uint64_t size) {
        DiskReserve::ScopedFile file(m_path);
        file.resize(size);
    }

    TempFolder m_folder;
    std::string m_path;
};

TEST_F(DiskReserveTest, ResizeGrowsWithZeroBlocksCutsAndRemoves) {
    struct Case {
        const char* name;
        int64_t before; // -1: no file
        uint64_t wanted;
        uint64_t after;
        bool exists;
    };
    const std::vector<Case> cases = {
        {"created at its full size", -1, 3 * kMiB + 100, 3 * kMiB + 100, true},
        {"grown", static_cast<int64_t>(kMiB), 3 * kMiB, 3 * kMiB, true},
        {"cut to the wanted size", static_cast<int64_t>(5 * kMiB), 3 * kMiB, 3 * kMiB, true},
        {"left as it is", static_cast<int64_t>(3 * kMiB), 3 * kMiB, 3 * kMiB, true},
        {"removed for a wanted size of 0", static_cast<int64_t>(kMiB), 0, 0, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_path);
        if (c.before >= 0) makeFile(static_cast<uint64_t>(c.before));
        DiskReserve::ScopedFile file(m_path);
        EXPECT_EQ(file.resize(c.wanted), c.after) << c.name;
        file.close();
        EXPECT_EQ(std::filesystem::exists(m_path), c.exists) << c.name;
        if (!c.exists) continue;
        EXPECT_EQ(DiskReserve::fileSize(m_path), c.after) << c.name;
        struct stat info {};
        ASSERT_EQ(stat(m_path.c_str(), &info), 0);
        // Blocks on disk for every byte: no hole holds the space.
        EXPECT_GE(static_cast<uint64_t>(info.st_blocks) * 512, c.after) << c.name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    }
    const std::string content = TempFolder::read(m_path);
    EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
}

TEST_F(DiskReserveTest, AnAbandonedGrowthStopsBeforeItsNextBlock) {
    makeFile(kMiB);
    std::atomic<bool> abandon{true};
    DiskReserve::ScopedFile file(m_path);
    EXPECT_EQ(file.resize(8 * kMiB, &abandon), kMiB);
    file.close();
    abandon = false;
    DiskReserve::resizeReserve(m_path, 2 * kMiB, &abandon);
    EXPECT_EQ(DiskReserve::fileSize(m_path), 2 * kMiB);
}

TEST_F(DiskReserveTest, AnUpgradeCutsTheReleaseSizeAndTheMargin) {
    makeFile(8 * kMiB);
    DiskReserve::shrinkReserve(m_path, 3 * kMiB);
    EXPECT_EQ(DiskReserve::fileSize(m_path), 5 * kMiB - 524288);
    EXPECT_TRUE(m_logger->waitForLine("6 Disk reserve shrunk: " + std::to_string(5 * kMiB - 524288) + "/"));
    // A release larger than what is left removes the file.
    DiskReserve::shrinkReserve(m_path, 5 * kMiB);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    // Without a file there is nothing to free.
    DiskReserve::shrinkReserve(m_path, kMiB);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_EQ(m_logger->countContaining("Failed to shrink"), 0u);
}

TEST_F(DiskReserveTest, TheChecksMetricsAndMaximum) {
    struct Case {
        uint64_t size;
        uint64_t max;
        uint64_t used;
    };
    const std::vector<Case> cases = {{0, 104857600, 104857600}, {104857600, 104857600, 0}, {200, 100, 0}, {40, 100, 60}};
    for (const Case& c : cases) {
        const DiskReserve::Metrics metrics = DiskReserve::metricsFor(c.size, c.max);
        EXPECT_EQ(metrics.sizeBytes, c.size);
        EXPECT_EQ(metrics.usedBytes, c.used) << c.size << "/" << c.max;
    }
    // A negative maximum would read as a huge one compared unsigned.
    setKey("DiskReserve.max-bytes", "-5");
    EXPECT_EQ(DiskReserve::maxBytes(), 0u);
    setKey("DiskReserve.max-bytes", "2097152");
    EXPECT_EQ(DiskReserve::maxBytes(), 2097152u);
}

TEST_F(DiskReserveTest, FailuresOfTheCheckAreLoggedNotThrown) {
    DiskReserve::resizeReserve(m_folder.file("absent/reserve.txt"), kMiB);
    EXPECT_TRUE(m_logger->waitForLine("7 Failed to resize disk reserve: open failed: "));
    DiskReserve::resizeReserve(m_path, 2 * kMiB);
    EXPECT_TRUE(m_logger->waitForLine("7 Disk reserve resized: 2097152/2097152 bytes"));
}

// Grows the reserve in a child whose files may not exceed 1 MiB (a full
// disk as root sees it); the child's exit status: 0 when the growth failed
// with "write failed: " and left at most the limit on disk.
TEST_F(DiskReserveTest, AFullDiskEndsTheGrowthWithAWriteFailure) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {kMiB, kMiB};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        try {
            DiskReserve::ScopedFile file(m_path);
            file.resize(4 * kMiB);
            _exit(3);
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            _exit(text.rfind("write failed: ", 0) == 0 && DiskReserve::fileSize(m_path) <= kMiB ? 0 : 4);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The next check, with room again, completes the reserve.
    DiskReserve::resizeReserve(m_path, 4 * kMiB);
    EXPECT_EQ(DiskReserve::fileSize(m_path), 4 * kMiB);
}

} // namespace
