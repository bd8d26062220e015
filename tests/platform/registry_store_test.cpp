#include "TestRegistryRoot.h"

#include "platform/FileRegistryStore.h"
#include "platform/MemoryRegistryStore.h"
#include "platform/RegistryException.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryPath.h"
#include "platform/RegistryValueFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\Software\\Kesto\\Agent\\1.0";

// Runs `body` in a forked child; returns its exit status (0 = success).
template <typename Body>
pid_t spawnChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 0;
        try {
            body();
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string textWithEverything() {
    std::string text = "tab\there\nnew line\\back slash\r%PATH% ";
    text += '\0';
    text += "after nul \xc3\xa9";
    return text;
}

// The rules every store follows, run against the file store and the double.
class RegistryStoreContract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            m_store = std::make_shared<FileRegistryStore>(m_root.root());
        } else {
            m_store = std::make_shared<MemoryRegistryStore>();
        }
    }
    TestRegistryRoot m_root;
    std::shared_ptr<RegistryStore> m_store;
};

TEST_P(RegistryStoreContract, TypedValuesRoundTrip) {
    const std::string longText(100000, 'x');
    const std::vector<RegistryValue> written = {
        RegistryValue::text("tenant-secret", textWithEverything()),
        RegistryValue::expandText("DumpFolder", "%HOME%/dumps"),
        RegistryValue::number("debug", 0xFFFFFFFFu),
        RegistryValue::bytes("blob", std::string("\x00\x01\xff\t\n", 5)),
        RegistryValue::text("long", longText),
        RegistryValue::text("", "default value"),
    };
    for (const auto& v : written) m_store->setValue(kKey, v);
    EXPECT_EQ(m_store->values(kKey), written);
}

TEST_P(RegistryStoreContract, NamesMatchWithoutCaseAndKeepFirstSpelling) {
    m_store->setValue("HKEY_LOCAL_MACHINE\\Software\\Kesto", RegistryValue::text("Tenant-URL", "a"));
    m_store->setValue("hkey_local_machine\\SOFTWARE\\kesto", RegistryValue::number("tenant-url", 7));
    const auto values = m_store->values("HKEY_LOCAL_MACHINE\\software\\KESTO");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Tenant-URL");
    EXPECT_EQ(values[0].type, RegistryType::Dword);
    EXPECT_EQ(values[0].dword, 7u);
    EXPECT_TRUE(m_store->value(kKey + "\\..", "x") == std::nullopt);
}

TEST_P(RegistryStoreContract, MissingKeysAndValues) {
    EXPECT_FALSE(m_store->keyExists(kKey));
    EXPECT_EQ(m_store->value(kKey, "x"), std::nullopt);
    EXPECT_FALSE(m_store->deleteValue(kKey, "x"));
    EXPECT_FALSE(m_store->deleteKey(kKey));
    EXPECT_TRUE(m_store->subKeys(kKey).empty());
    try {
        m_store->values(kKey);
        FAIL() << "values of a missing key";
    } catch (const RegistryException& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    m_store->setValue(kKey, RegistryValue::text("a", "1"));
    EXPECT_TRUE(m_store->deleteValue(kKey, "A"));
    EXPECT_FALSE(m_store->deleteValue(kKey, "a"));
    EXPECT_TRUE(m_store->keyExists(kKey));
}

TEST_P(RegistryStoreContract, SubKeysTreeDeleteAndCopy) {
    m_store->setValue(kKey + "\\Acme\\agent", RegistryValue::text("agent-id", "42"));
    m_store->setValue(kKey + "\\Acme\\status", RegistryValue::number("connectionState", 1));
    m_store->setValue(kKey + "\\Acme-2\\agent", RegistryValue::text("agent-id", "43"));
    m_store->setValue(kKey, RegistryValue::text("kesto-version", "v1"));

    std::vector<std::string> domains = m_store->subKeys(kKey);
    std::sort(domains.begin(), domains.end());
    EXPECT_EQ(domains, (std::vector<std::string>{"Acme", "Acme-2"}));

    copyRegistryTree(*m_store, kKey, "HKEY_LOCAL_MACHINE\\Software\\Copy");
    EXPECT_EQ(m_store->value("HKEY_LOCAL_MACHINE\\Software\\Copy\\acme\\AGENT", "agent-id")->data, "42");
    EXPECT_EQ(m_store->value("HKEY_LOCAL_MACHINE\\Software\\Copy", "kesto-version")->data, "v1");

    EXPECT_TRUE(m_store->deleteKey(kKey + "\\ACME"));
    EXPECT_FALSE(m_store->keyExists(kKey + "\\Acme\\agent"));
    EXPECT_TRUE(m_store->keyExists(kKey + "\\Acme-2\\agent"));
    EXPECT_EQ(m_store->subKeys(kKey), (std::vector<std::string>{"Acme-2"}));
}

TEST_P(RegistryStoreContract, InvalidPathsAreRefused) {
    for (const std::string path : {"", "\\HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE\\\\x", "HKEY_LOCAL_MACHINE\\"}) {
        EXPECT_THROW(m_store->setValue(path, RegistryValue::text("a", "b")), RegistryException) << path;
    }
    EXPECT_THROW(m_store->createKey("HKEY_LOCAL_MACHINE\\" + std::string(300, 'a')), RegistryException);
}

INSTANTIATE_TEST_SUITE_P(Stores, RegistryStoreContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(RegistryPath, ComponentsCannotLeaveTheStore) {
    EXPECT_EQ(encodeRegistryComponent(".."), "%2E.");
    EXPECT_EQ(encodeRegistryComponent("."), "%2E");
    EXPECT_EQ(encodeRegistryComponent("a/b"), "a%2Fb");
    EXPECT_EQ(encodeRegistryComponent("Acme_1"), "acme_1");
    EXPECT_EQ(encodeRegistryComponent("50%"), "50%25");
    EXPECT_EQ(encodeRegistryComponent(std::string("a\nb\0c", 5)), "a%0Ab%00c");
    EXPECT_EQ(encodeRegistryComponent(".values"), "%2Evalues");
    EXPECT_EQ(decodeRegistryComponent("a%2Fb"), "a/b");
    EXPECT_EQ(registryRelativeFolder("HKEY_LOCAL_MACHINE\\..\\..\\etc"), "hkey_local_machine/%2E./%2E./etc");
}

TEST(FileRegistryStore, TraversalInKeyNamesStaysInsideTheRoot) {
    TestRegistryRoot root;
    FileRegistryStore store(root.root());
    for (const std::string domain : {"..", "../x", "a/b", "..\\..\\..\\escape", "/abs", "."}) {
        try {
            store.setValue(kKey + "\\" + domain + "\\agent", RegistryValue::text("agent-id", domain));
        } catch (const RegistryException&) {
            continue;  // refusing is as good as encoding
        }
        EXPECT_EQ(store.value(kKey + "\\" + domain + "\\agent", "agent-id")->data, domain);
    }
    // Nothing was written beside the store's root.
    std::set<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(root.folder())) {
        beside.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::set<std::string>{"registry"});
    // ".." is a plain key name here, kept below the key that holds it.
    EXPECT_TRUE(std::filesystem::is_directory(
        root.root() + "/hkey_local_machine/software/kesto/agent/1.0/%2E./%2E./%2E./escape/agent"));
}

TEST(FileRegistryStore, FilesArePrivate) {
    TestRegistryRoot root;
    FileRegistryStore store(root.root());
    store.setValue(kKey, RegistryValue::text("tenant-secret", "s3cret"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.root())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
        } else {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        }
    }
}

// A write of the value a key already holds leaves its file alone; any
// difference (value, type) replaces the file.
TEST(FileRegistryStore, TheSameValueAgainIsNotRewritten) {
    TestRegistryRoot root;
    FileRegistryStore store(root.root());
    store.setValue(kKey, RegistryValue::number("connectionQuality", 0));
    store.setValue(kKey, RegistryValue::text("agent-message", ""));
    std::string valuesFile;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.root())) {
        if (entry.path().filename() == ".values") valuesFile = entry.path().string();
    }
    ASSERT_FALSE(valuesFile.empty());
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(valuesFile.c_str(), &st), 0);
        return st.st_ino;
    };
    struct Write {
        RegistryValue value;
        bool rewrites;
    };
    const std::vector<Write> writes = {
        {RegistryValue::number("connectionQuality", 0), false},
        {RegistryValue::number("CONNECTIONQUALITY", 0), false},
        {RegistryValue::text("agent-message", ""), false},
        {RegistryValue::number("connectionQuality", 1), true},
        {RegistryValue::text("connectionQuality", "1"), true},
        {RegistryValue::expandText("connectionQuality", "1"), true},
        {RegistryValue::text("agent-message", "upgrade"), true},
        {RegistryValue::text("new-value", ""), true},
    };
    for (const Write& write : writes) {
        const ino_t before = inode();
        store.setValue(kKey, write.value);
        EXPECT_EQ(inode() != before, write.rewrites) << write.value.name << " " << write.value.data;
        EXPECT_TRUE(store.value(kKey, write.value.name).has_value());
    }
    EXPECT_EQ(store.value(kKey, "connectionQuality")->type, RegistryType::ExpandSz);
}

TEST(FileRegistryStore, ValuesPersistAcrossProcesses) {
    TestRegistryRoot root;
    const pid_t child = spawnChild([&] {
        RegistryKey key(kKey);
        key.setString("tenant-url", "https://acme.example.com");
        key.setInt("kesto-ipv4-subnet", -1);
        key.setStringExpand("DumpFolder", "%KESTO_TEST_DUMPS%/x");
        key.setBinary("blob", std::string("\0\1", 2));
    });
    ASSERT_EQ(waitChild(child), 0);

    setRegistryStore(nullptr);
    RegistryKey key(kKey, true);
    EXPECT_EQ(key.getString("TENANT-URL"), "https://acme.example.com");
    EXPECT_EQ(key.getInt("kesto-ipv4-subnet"), -1);
    ::setenv("KESTO_TEST_DUMPS", "/var/dumps", 1);
    EXPECT_EQ(key.getStringExpand("DumpFolder"), "/var/dumps/x");
    ::unsetenv("KESTO_TEST_DUMPS");
    EXPECT_EQ(key.getStringExpand("DumpFolder"), "%KESTO_TEST_DUMPS%/x");
    EXPECT_EQ(key.getBinary("blob"), std::string("\0\1", 2));
    EXPECT_EQ(key.type("blob"), RegistryType::Binary);
    EXPECT_THROW(key.getInt("tenant-url"), RegistryException);
    EXPECT_THROW(key.getString("kesto-ipv4-subnet"), RegistryException);
    EXPECT_THROW(key.getString("absent"), RegistryException);
    EXPECT_THROW(key.setString("a", "b"), RegistryException);
    EXPECT_THROW(RegistryKey("HKEY_LOCAL_MACHINE\\Nothing", true).values(), RegistryException);
}

TEST(FileRegistryStore, ConcurrentReadModifyWritesLoseNothing) {
    TestRegistryRoot root(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    constexpr int kRounds = 1000;
    const auto worker = [&](int id) {
        return spawnChild([&, id] {
            // Flushes off: this is about the lock, not the disk.
            FileRegistryStore store(root.root(), false);
            for (int i = 0; i < kRounds; ++i) {
                store.update(kKey, [](std::vector<RegistryValue>& values) {
                    for (auto& v : values) {
                        if (v.name == "counter") {
                            ++v.dword;
                            return true;
                        }
                    }
                    values.push_back(RegistryValue::number("counter", 1));
                    return true;
                });
                // A plain set of another value rewrites the whole key too.
                if (i % 10 == 0) {
                    store.setValue(kKey, RegistryValue::text("p" + std::to_string(id) + "-" + std::to_string(i), "x"));
                }
            }
        });
    };
    const pid_t first = worker(0);
    const pid_t second = worker(1);
    ASSERT_EQ(waitChild(first), 0);
    ASSERT_EQ(waitChild(second), 0);

    FileRegistryStore store(root.root());
    EXPECT_EQ(store.value(kKey, "counter")->dword, 2u * kRounds);
    EXPECT_EQ(store.values(kKey).size(), 1u + 2u * kRounds / 10);
}

TEST(RegistryValueFile, DamagedLinesAreSkipped) {
    const std::string text =
        "#kesto-registry v1\n"
        "sz\ta\tok\n"
        "dword\tb\tnot-a-number\n"
        "dword\tc\t99999999999\n"
        "binary\td\tzz\n"
        "weird\te\tx\n"
        "sz\tf\tbad escape \\q\n"
        "no tabs at all\n"
        "dword\tg\t4294967295\n"
        "sz\tA\tduplicate\n";
    const auto values = parseRegistryValues(text);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], RegistryValue::text("a", "ok"));
    EXPECT_EQ(values[1], RegistryValue::number("g", 0xFFFFFFFFu));
}

TEST(RegistryKey, ExpandLeavesUnknownNamesAlone) {
    ::setenv("KESTO_X", "v", 1);
    EXPECT_EQ(expandEnvironmentStrings("%KESTO_X%"), "v");
    EXPECT_EQ(expandEnvironmentStrings("a%KESTO_NOPE%b%KESTO_X%c"), "a%KESTO_NOPE%bvc");
    EXPECT_EQ(expandEnvironmentStrings("100%"), "100%");
    EXPECT_EQ(expandEnvironmentStrings("%%"), "%%");
    ::unsetenv("KESTO_X");
}

}  // namespace

// The folders above the registry root (/var/lib/kesto) are made 0755
// whatever the umask: 0777 under umask 000 would let anyone swap the store.
TEST(FileRegistryStoreModes, FoldersAboveTheRootDoNotFollowTheUmask) {
    TestRegistryRoot root;
    const std::string base = root.folder() + "/var/lib/kesto";
    const mode_t saved = ::umask(0);
    {
        FileRegistryStore store(base + "/registry");
        store.setValue("HKEY_LOCAL_MACHINE\\Software\\Kesto", RegistryValue::text("a", "b"));
    }
    ::umask(saved);
    for (const std::string& dir : {root.folder() + "/var", root.folder() + "/var/lib", base}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
}
