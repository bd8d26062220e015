// Values kept between reads and read again only after the configuration
// changed, whoever changed it; a reader that fails is asked again next time.

#include "agentlib/core/SettingsCache.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agentlib/core/StorageVolatile.h"

namespace {

TEST(SettingsCacheTest, ReadsOncePerChangeAndAgainAfterAFailedRead) {
    StorageVolatile layer;
    SettingsCache<int> cache;
    int reads = 0;
    bool failing = false;
    auto read = [&] {
        ++reads;
        if (failing) throw std::runtime_error("no value");
        return reads;
    };

    EXPECT_EQ(cache.current(read), 1);
    EXPECT_EQ(cache.current(read), 1);
    EXPECT_EQ(reads, 1);

    layer.set("any.key", "1");  // a change anywhere in the process
    EXPECT_EQ(cache.current(read), 2);
    EXPECT_EQ(cache.current(read), 2);

    layer.set("any.key", "2");
    failing = true;
    EXPECT_THROW(cache.current(read), std::runtime_error);
    EXPECT_THROW(cache.current(read), std::runtime_error);
    failing = false;
    EXPECT_EQ(cache.current(read), 5);
    EXPECT_EQ(cache.current(read), 5);
    EXPECT_EQ(reads, 5);
}

}  // namespace
