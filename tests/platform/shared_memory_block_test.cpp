#include "platform/SharedMemoryBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SharedMemoryBlockTest : public ::testing::Test {
protected:
    void TearDown() override { ::shm_unlink(m_name.c_str()); }
    // A block planted under the name by another user, with the given mode.
    void plant(mode_t mode) {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::ftruncate(fd, 8), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        }
        ::close(fd);
    }
    mode_t modeOfName() {
        const int fd = ::shm_open(m_name.c_str(), O_RDONLY, 0);
        struct stat st {};
        ::fstat(fd, &st);
        ::close(fd);
        return st.st_mode & 0777;
    }
    std::string m_name = "/kesto-test-shm-" + std::to_string(::getpid());
};

TEST_F(SharedMemoryBlockTest, SharedBetweenProcessesAndPrivate) {
    int error = -1;
    auto block = SharedMemoryBlock::create(m_name, 8, error);
    ASSERT_TRUE(block) << error;
    EXPECT_EQ(modeOfName(), 0600u);
    auto* slots = static_cast<std::atomic<uint32_t>*>(block->data());
    slots[0].store(1);

    const pid_t pid = ::fork();
    if (pid == 0) {
        int childError = 0;
        auto opened = SharedMemoryBlock::open(m_name, 8, childError);
        if (!opened) ::_exit(2);
        auto* childSlots = static_cast<std::atomic<uint32_t>*>(opened->data());
        childSlots[1].store(childSlots[0].load() + 41);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slots[1].load(), 42u);

    block.reset();
    EXPECT_FALSE(SharedMemoryBlock::open(m_name, 8, error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(SharedMemoryBlockTest, PlantedBlockIsReplacedByTheCreatorAndRefusedByOpeners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a block of another user";
    plant(0666);
    int error = 0;
    EXPECT_FALSE(SharedMemoryBlock::open(m_name, 8, error));
    EXPECT_EQ(error, EPERM);

    auto block = SharedMemoryBlock::create(m_name, 8, error);
    ASSERT_TRUE(block) << error;
    EXPECT_EQ(modeOfName(), 0600u);
    EXPECT_TRUE(SharedMemoryBlock::open(m_name, 8, error)) << error;
}

TEST_F(SharedMemoryBlockTest, OwnReadableBlockIsRefusedAndTooSmallIsRefused) {
    const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ASSERT_EQ(::ftruncate(fd, 4), 0);
    int error = 0;
    EXPECT_FALSE(SharedMemoryBlock::open(m_name, 8, error));
    EXPECT_EQ(error, EPERM);
    ASSERT_EQ(::fchmod(fd, 0600), 0);
    ::close(fd);
    EXPECT_FALSE(SharedMemoryBlock::open(m_name, 8, error));
    EXPECT_EQ(error, EINVAL);
}

}  // namespace
