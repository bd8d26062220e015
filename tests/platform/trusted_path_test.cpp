#include "platform/TrustedPath.h"

#include <gtest/gtest.h>

#include "TempFolder.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class TrustedPathTest : public ::testing::Test {
protected:
    TempFolder m_scratch{"kesto-trust"};
    std::string m_folder = m_scratch.path().string();
};

TEST_F(TrustedPathTest, WritableByOthersOrForeignOwnerIsUntrusted) {
    EXPECT_EQ(untrustedPathReason(m_folder), "");
    ASSERT_EQ(::chmod(m_folder.c_str(), 0775), 0);
    EXPECT_EQ(untrustedPathReason(m_folder), "writable by group or others");
    ASSERT_EQ(::chmod(m_folder.c_str(), 0757), 0);
    EXPECT_EQ(untrustedPathReason(m_folder), "writable by group or others");
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    EXPECT_EQ(untrustedPathReason(m_folder), "");
    EXPECT_NE(untrustedPathReason(m_folder + "/missing"), "");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(m_folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(untrustedPathReason(m_folder), "owned by user 65534");
    }
}

TEST_F(TrustedPathTest, HardenMakesAFolderRootOwnedWithoutForeignWrite) {
    ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(m_folder.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(hardenFolder(m_folder), 0);
    struct stat st {};
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(untrustedPathReason(m_folder), "");
    EXPECT_EQ(hardenFolder(m_folder + "/missing"), ENOENT);
}

}  // namespace
