#include "agentlib/core/Config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/StorageFsys.h"
#include "agentlib/core/StorageMap.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "TempFolder.h"

namespace {

std::string storageError(const std::function<void()>& call) {
    try {
        call();
    } catch (const StorageException& e) {
        return e.what();
    }
    return "(no exception)";
}

// The start-up stack with a file standing in for the registry layer.
class FiveLayerStack : public ::testing::Test {
protected:
    void SetUp() override {
        TempFolder::write(m_extraPath, "extra-only = e\nping.interval = 24000\nshared = from-extra\n");
        TempFolder::write(m_topPath, "top-only = t\nshared = from-top\n");
        m_defaults = std::make_shared<StorageMemFile>("agent_config");
        m_buildInfo = std::make_shared<StorageMemFile>("buildinfo");
        m_runtime = std::make_shared<StorageVolatile>(StorageVolatile::Values{
            {"agent-type", "WindowsService"}, {"log-name.global", ""}, {"debug.validate-heap", "1"}});
        m_extra = std::make_shared<StorageFsys>(m_extraPath);
        m_top = std::make_shared<StorageFsys>(m_topPath);
        m_config.addStorage(std::make_shared<StorageMap>(
            std::vector<std::shared_ptr<Storage>>{m_defaults, m_buildInfo, m_runtime, m_extra, m_top}));
    }

    TempFolder m_folder;
    std::string m_extraPath = m_folder.file("extra.conf");
    std::string m_topPath = m_folder.file("registry.conf");
    std::shared_ptr<StorageMemFile> m_defaults;
    std::shared_ptr<StorageMemFile> m_buildInfo;
    std::shared_ptr<StorageVolatile> m_runtime;
    std::shared_ptr<StorageFsys> m_extra;
    std::shared_ptr<StorageFsys> m_top;
    Config m_config;
};

TEST_F(FiveLayerStack, HighestLayerHoldingAKeyAnswers) {
    EXPECT_EQ(m_config.getString("FtpService.startup-retry-delay"), "900000");  // defaults
    EXPECT_EQ(m_config.getString("build-version").rfind("release-", 0), 0u);   // build info
    EXPECT_EQ(m_config.getString("agent-type"), "WindowsService");             // run-time values
    EXPECT_EQ(m_config.getString("debug.validate-heap"), "1");                 // over the default
    EXPECT_EQ(m_config.getString("ping.interval"), "24000");                   // extra.conf
    EXPECT_EQ(m_config.getInt("ping.interval"), 24000);
    EXPECT_EQ(m_config.getString("extra-only"), "e");
    EXPECT_EQ(m_config.getString("shared"), "from-top");                       // top layer
}

TEST_F(FiveLayerStack, WriteGoesToTheAnsweringLayerOnly) {
    m_config.set("shared", "changed");
    EXPECT_EQ(m_top->getString("shared"), "changed");
    EXPECT_EQ(m_extra->getString("shared"), "from-extra");
    EXPECT_EQ(TempFolder::read(m_extraPath),
              "extra-only = e\nping.interval = 24000\nshared = from-extra\n");

    m_config.set("log-name.global", "KestoAgent.log");
    EXPECT_EQ(m_runtime->getString("log-name.global"), "KestoAgent.log");
    EXPECT_EQ(m_defaults->getString("log-name.global"), "KestoAgent.log");  // unchanged default
    EXPECT_EQ(m_config.getString("log-name.global"), "KestoAgent.log");

    m_config.set("ping.interval", "25000");
    EXPECT_EQ(TempFolder::read(m_extraPath),
              "extra-only = e\nping.interval = 25000\nshared = from-extra\n");
    EXPECT_EQ(m_defaults->getString("ping.interval"), "23000");
}

TEST_F(FiveLayerStack, UnknownKeyIsNoStorageFoundThroughTheStack) {
    EXPECT_EQ(storageError([this] { m_config.getString("nope"); }),
              "StorageException: No storage found for nope");
    EXPECT_EQ(storageError([this] { m_config.set("nope", "1"); }),
              "StorageException: No storage found for nope");
    EXPECT_EQ(storageError([this] { m_top->getString("nope"); }), "StorageException: No value for nope");
    EXPECT_EQ(storageError([this] { m_runtime->getString("nope"); }),
              "StorageException: No value for nope");
    std::string out;
    EXPECT_FALSE(m_config.tryGetString("nope", out));
    EXPECT_TRUE(m_config.tryGetString("shared", out));
    EXPECT_EQ(out, "from-top");
}

TEST_F(FiveLayerStack, IntegerErrorsComeFromTheAnsweringLayer) {
    EXPECT_EQ(storageError([this] { m_config.getInt("extra-only"); }),
              "StorageException: Not an int value: e");
}

TEST_F(FiveLayerStack, ForEachKeyReportsEachKeyOnceInOrder) {
    std::vector<std::string> keys;
    m_config.forEachKey([&keys](const std::string& key) { keys.push_back(key); });
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "shared"), 1);
    // 280 defaults, build-version, agent-type, extra-only, shared, top-only.
    EXPECT_EQ(keys.size(), 285u);
}

TEST_F(FiveLayerStack, ForEachKeyFunctionMayReadAndReloadTheConfiguration) {
    int seen = 0;
    m_config.forEachKey([this, &seen](const std::string& key) {
        std::string value;
        EXPECT_TRUE(m_config.tryGetString(key, value)) << key;
        if (seen++ == 0) {
            m_config.load();
        }
    });
    EXPECT_EQ(seen, 285);
}

TEST_F(FiveLayerStack, ReloadSeesChangedValues) {
    TempFolder::write(m_extraPath, "ping.interval = 30000\nshared = x\n");
    m_config.load();
    EXPECT_EQ(m_config.getString("ping.interval"), "30000");
}

TEST_F(FiveLayerStack, KeyRemovedFromALayerFallsBackOnReload) {
    TempFolder::write(m_extraPath, "debug = 2\n");
    TempFolder::write(m_topPath, "debug.metrics-dump = 1\n");
    m_config.load();
    EXPECT_EQ(m_config.getInt("debug"), 2);
    EXPECT_EQ(m_config.getInt("debug.metrics-dump"), 1);

    TempFolder::write(m_extraPath, "");
    TempFolder::write(m_topPath, "");
    m_config.load();
    EXPECT_EQ(m_config.getInt("debug"), 0);               // built-in default again
    EXPECT_EQ(m_config.getInt("debug.metrics-dump"), 0);
    EXPECT_EQ(storageError([this] { m_config.getString("extra-only"); }),
              "StorageException: No storage found for extra-only");
}

TEST_F(FiveLayerStack, KeyAddedToAHigherLayerTakesOverOnReload) {
    TempFolder::write(m_topPath, "ping.interval = 1\n");
    m_config.load();
    EXPECT_EQ(m_config.getString("ping.interval"), "1");
    m_config.set("ping.interval", "2");
    EXPECT_EQ(m_top->getString("ping.interval"), "2");
    EXPECT_EQ(m_extra->getString("ping.interval"), "24000");
}

TEST(StorageMapTest, StorageForNamesTheAnsweringLayer) {
    auto low = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"a", "1"}, {"b", "1"}});
    auto high = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"b", "2"}});
    StorageMap map({low, high});
    EXPECT_EQ(map.storageFor("a"), low);
    EXPECT_EQ(map.storageFor("b"), high);
    EXPECT_EQ(storageError([&map] { map.storageFor("c"); }), "StorageException: No storage found for c");
}

// A layer whose reload fails still answers with what it holds, and the
// failure reaches the caller after the key map is whole again.
class FailingReload : public StorageVolatile {
public:
    using StorageVolatile::StorageVolatile;
    void load() override { throw std::runtime_error("reload failed"); }
};

TEST(StorageMapTest, FailedLayerReloadKeepsTheMapUsable) {
    auto low = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"a", "low"}});
    auto failing = std::make_shared<FailingReload>(StorageVolatile::Values{{"a", "mid"}});
    auto high = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"b", "high"}});
    StorageMap map({low, failing, high});
    EXPECT_THROW(map.load(), std::runtime_error);
    EXPECT_EQ(map.getString("a"), "mid");
    EXPECT_EQ(map.getString("b"), "high");
}

TEST(StorageVolatileTest, FirstMapAnswersAndTakesWrites) {
    StorageVolatile storage(StorageVolatile::Values{{"a", "first"}});
    storage.addMap({{"a", "second"}, {"b", "second"}});
    EXPECT_EQ(storage.getString("a"), "first");
    EXPECT_EQ(storage.getString("b"), "second");
    storage.set("b", "written");
    EXPECT_EQ(storage.getString("b"), "written");
    std::vector<std::string> keys;
    storage.forEachKey([&keys](const std::string& key) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(ConfigTest, NestedAddStorage) {
    auto a = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"k", "a"}, {"only-a", "a"}});
    auto b = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"k", "b"}, {"only-b", "b"}});
    auto c = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"k", "c"}});
    Config cfg;
    cfg.addStorage(a);
    EXPECT_EQ(cfg.storage(), a);
    cfg.addStorage(b);
    auto first = std::dynamic_pointer_cast<StorageMap>(cfg.storage());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->layers(), (std::vector<std::shared_ptr<Storage>>{a, b}));
    cfg.addStorage(c);
    auto second = std::dynamic_pointer_cast<StorageMap>(cfg.storage());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->layers(), (std::vector<std::shared_ptr<Storage>>{first, c}));
    EXPECT_EQ(cfg.getString("k"), "c");
    EXPECT_EQ(cfg.getString("only-a"), "a");
    EXPECT_EQ(cfg.getString("only-b"), "b");
}

TEST(ConfigTest, CopyAddingALayerLeavesTheOriginalAlone) {
    auto base = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"k", "base"}});
    Config parent;
    parent.addStorage(base);
    Config child(parent);
    EXPECT_EQ(child.storage(), base);
    child.addStorage(std::make_shared<StorageVolatile>(StorageVolatile::Values{{"domain-prefix", "t1"}}));
    EXPECT_EQ(child.getString("domain-prefix"), "t1");
    std::string out;
    EXPECT_FALSE(parent.tryGetString("domain-prefix", out));
    EXPECT_EQ(parent.storage(), base);
}

TEST(ConfigTest, EmptyConfigFailsClearly) {
    Config cfg;
    EXPECT_EQ(storageError([&cfg] { cfg.getString("k"); }), "StorageException: No storage found for k");
    EXPECT_EQ(storageError([&cfg] { cfg.set("k", "v"); }), "StorageException: No storage found for k");
    std::string out;
    EXPECT_FALSE(cfg.tryGetString("k", out));
    EXPECT_NO_THROW(cfg.load());
}

// Runs each test against a clean process-wide Config and no actor hooks.
class GlobalConfig : public ::testing::Test {
protected:
    void SetUp() override { Config::global().reset(); }
    void TearDown() override {
        setCurrentActorHooks(nullptr, nullptr);
        Config::global().reset();
    }
};

Config* g_actorConfig = nullptr;
Config* testActorConfig() { return g_actorConfig; }

TEST_F(GlobalConfig, ConfigIsTheActorsOrTheProcessWideOne) {
    Config::global().addStorage(std::make_shared<StorageVolatile>(StorageVolatile::Values{{"k", "process"}}));
    EXPECT_EQ(&config(), &Config::global());

    Config actorConfig(Config::global());
    actorConfig.addStorage(std::make_shared<StorageVolatile>(StorageVolatile::Values{{"k", "actor"}}));
    g_actorConfig = &actorConfig;
    setCurrentActorHooks(&testActorConfig, nullptr);
    EXPECT_EQ(&config(), &actorConfig);
    EXPECT_EQ(config().getString("k"), "actor");

    g_actorConfig = nullptr;  // a thread that runs no actor
    EXPECT_EQ(config().getString("k"), "process");
}

TEST_F(GlobalConfig, IntegerHelpers) {
    Config::global().addStorage(std::make_shared<StorageVolatile>(
        StorageVolatile::Values{{"count", "0x10"}, {"max", "2147483647"}, {"text", "x"}}));
    EXPECT_EQ(getConfigInt("count"), 16);
    incrementConfigInt("count");
    EXPECT_EQ(config().getString("count"), "17");
    setConfigInt("count", -5);
    EXPECT_EQ(config().getString("count"), "-5");
    incrementConfigInt("max");
    EXPECT_EQ(getConfigInt("max"), 2147483647);
    EXPECT_EQ(storageError([] { incrementConfigInt("text"); }), "StorageException: Not an int value: x");
}

TEST_F(GlobalConfig, ConcurrentIncrementsAreNotLost) {
    Config::global().addStorage(std::make_shared<StorageVolatile>(StorageVolatile::Values{{"errors", "0"}}));
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                incrementConfigInt("errors");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(getConfigInt("errors"), kThreads * kEach);
}

}  // namespace

namespace {

// Reads must never wait for the configuration lock, and must still see every
// change at once, whoever made it.
class ConfigSnapshotTest : public ::testing::Test {
public:  // the table of changes below works on the fixture
    void SetUp() override {
        TempFolder::write(m_path, "file-key = one\n");
        m_file = std::make_shared<StorageFsys>(m_path);
        m_volatile = std::make_shared<StorageVolatile>(StorageVolatile::Values{{"volatile-key", "v1"}});
        m_config.addStorage(m_file);
        m_config.addStorage(m_volatile);
    }

    std::string read(const std::string& key) {
        std::string value;
        return m_config.tryGetString(key, value) ? value : "(none)";
    }

    TempFolder m_folder;
    std::string m_path = m_folder.file("extra.conf");
    std::shared_ptr<StorageFsys> m_file;
    std::shared_ptr<StorageVolatile> m_volatile;
    Config m_config;
};

TEST_F(ConfigSnapshotTest, OptionalKeyLookupsTakeNoLock) {
    EXPECT_EQ(read("file-key"), "one");
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> guard(Config::mutex());
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto lookup = std::async(std::launch::async, [this] { return read("volatile-key"); });
    const bool answered = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(lookup.get(), "v1");
}

TEST_F(ConfigSnapshotTest, EveryChangeIsSeenByTheNextLookup) {
    struct Case {
        const char* name;
        std::function<void(ConfigSnapshotTest&)> change;
        const char* key;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"write through the configuration", [](ConfigSnapshotTest& t) { t.m_config.set("volatile-key", "v2"); },
         "volatile-key", "v2"},
        {"write to a layer directly", [](ConfigSnapshotTest& t) { t.m_volatile->set("volatile-key", "v3"); },
         "volatile-key", "v3"},
        {"value changed in a layer's lower map",
         [](ConfigSnapshotTest& t) {
             t.m_volatile->addMap({{"volatile-key", "hidden"}});
             t.m_volatile->set("volatile-key", "v4");
         },
         "volatile-key", "v4"},
        {"reload of a changed file",
         [](ConfigSnapshotTest& t) {
             TempFolder::write(t.m_path, "file-key = two\n");
             t.m_config.load();
         },
         "file-key", "two"},
        {"layer added", [](ConfigSnapshotTest& t) {
             t.m_config.addStorage(std::make_shared<StorageVolatile>(StorageVolatile::Values{{"file-key", "top"}}));
         },
         "file-key", "top"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        read(c.key);  // a snapshot exists before the change
        c.change(*this);
        EXPECT_EQ(read(c.key), c.expected);
    }
}

// A layer that records whether the configuration lock was free while it read
// and held while its step applied.
class ProbingStorage : public StorageVolatile {
public:
    std::function<void()> prepareLoad() override {
        readWithoutLock = lockIsFree();
        return [this] { appliedUnderLock = !lockIsFree(); };
    }

    static bool lockIsFree() {
        return std::async(std::launch::async, [] {
                   if (!Config::mutex().try_lock()) return false;
                   Config::mutex().unlock();
                   return true;
               }).get();
    }

    bool readWithoutLock = false;
    bool appliedUnderLock = false;
};

TEST_F(ConfigSnapshotTest, AReloadReadsBeforeItTakesTheLock) {
    auto probing = std::make_shared<ProbingStorage>();
    m_config.addStorage(probing);
    m_config.load();
    EXPECT_TRUE(probing->readWithoutLock);
    EXPECT_TRUE(probing->appliedUnderLock);
}

TEST_F(ConfigSnapshotTest, AReloadKeepsAWriteMadeWhileItRead) {
    // The file is read, then a write lands before the new values go in: the
    // write must survive.
    std::function<void()> apply = m_file->prepareLoad();
    m_config.set("file-key", "written");
    apply();
    EXPECT_EQ(read("file-key"), "written");
}

}  // namespace
