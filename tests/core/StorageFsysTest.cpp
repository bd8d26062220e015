#include "agentlib/core/StorageFsys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agentlib/core/StorageException.h"
#include "TempFolder.h"

namespace {

class StorageFsysTest : public ::testing::Test {
protected:
    TempFolder m_folder;
    std::string m_path = m_folder.file("extra.conf");
};

TEST_F(StorageFsysTest, MissingFileGivesNoKeys) {
    StorageFsys storage(m_path);
    int keys = 0;
    storage.forEachKey([&keys](const std::string&) { ++keys; });
    EXPECT_EQ(keys, 0);
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(StorageFsysTest, SetRewritesTheWholeFileSortedWithoutComments) {
    TempFolder::write(m_path, "# operator notes\nzeta = 1\n\nalpha = \" padded \"\n");
    StorageFsys storage(m_path);
    storage.set("middle", "2");
    EXPECT_EQ(TempFolder::read(m_path), "alpha = \" padded \"\nmiddle = 2\nzeta = 1\n");
    EXPECT_FALSE(std::filesystem::exists(m_path + ".temp"));
}

TEST_F(StorageFsysTest, SavedFileIsOwnerOnly) {
    StorageFsys storage(m_path);
    storage.set("tenant-secret", "s");
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorageFsysTest, StaleWideTemporaryFileIsNotKeptWide) {
    TempFolder::write(m_path + ".temp", "junk");
    ::chmod((m_path + ".temp").c_str(), 0666);
    StorageFsys storage(m_path);
    storage.set("a", "1");
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TempFolder::read(m_path), "a = 1\n");
}

TEST_F(StorageFsysTest, UnchangedValueWritesNothing) {
    TempFolder::write(m_path, "a = 1\n");
    StorageFsys storage(m_path);
    // Changed behind the storage's back: a write would replace this text.
    TempFolder::write(m_path, "marker = kept\n");
    storage.set("a", "1");
    EXPECT_EQ(TempFolder::read(m_path), "marker = kept\n");
    storage.set("a", "2");
    EXPECT_EQ(TempFolder::read(m_path), "a = 2\n");
}

TEST_F(StorageFsysTest, ValuesRoundTripThroughTheFile) {
    {
        StorageFsys storage(m_path);
        storage.set("blanks", "  x  ");
        storage.set("quoted", "\"q\"");
        storage.set("equals", "a=b");
        storage.set("empty", "");
    }
    StorageFsys reread(m_path);
    EXPECT_EQ(reread.getString("blanks"), "  x  ");
    EXPECT_EQ(reread.getString("quoted"), "\"q\"");
    EXPECT_EQ(reread.getString("equals"), "a=b");
    EXPECT_EQ(reread.getString("empty"), "");
}

TEST_F(StorageFsysTest, UnstorableKeysAndValuesAreRefused) {
    TempFolder::write(m_path, "a = 1\n");
    StorageFsys storage(m_path);
    const std::pair<std::string, std::string> refused[] = {
        {"k=x", "1"}, {"k\nx", "1"},  {"k\rx", "1"},  {"", "1"},
        {" k", "1"},  {"k\t", "1"},   {"#k", "1"},    {"k", "line\nbreak"},
        {"k", "cr\r"}, {"a", "1\n2"},
    };
    for (const auto& [key, value] : refused) {
        EXPECT_THROW(storage.set(key, value), StorageException) << key << " / " << value;
    }
    EXPECT_EQ(TempFolder::read(m_path), "a = 1\n");
    EXPECT_EQ(storage.getString("a"), "1");
    std::string ignored;
    EXPECT_FALSE(storage.tryGetString("k", ignored));
}

TEST_F(StorageFsysTest, LoadForgetsRemovedKeys) {
    TempFolder::write(m_path, "a = 1\nb = 2\n");
    StorageFsys storage(m_path);
    TempFolder::write(m_path, "b = 3\n");
    storage.load();
    std::string value;
    EXPECT_FALSE(storage.tryGetString("a", value));
    EXPECT_EQ(storage.getString("b"), "3");
}

TEST_F(StorageFsysTest, NoLoadFlagKeepsTheMapEmpty) {
    TempFolder::write(m_path, "a = 1\n");
    StorageFsys storage(m_path, true);
    storage.load();
    EXPECT_THROW(storage.getString("a"), StorageException);
}

TEST_F(StorageFsysTest, FailedSaveReachesTheCaller) {
    const std::string path = m_folder.file("missing-folder/extra.conf");
    StorageFsys storage(path);
    try {
        storage.set("a", "1");
        FAIL() << "no exception";
    } catch (const StorageException&) {
        FAIL() << "a write failure is not a StorageException";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path + ".temp"), std::string::npos) << e.what();
    }
    EXPECT_EQ(storage.getString("a"), "1");
}

}  // namespace
