// The collector's per-datagram settings: read once, and again after any
// change of the configuration, so that a change counts from the next datagram.

#include <gtest/gtest.h>

#include <climits>

#include "actor/ActorTestSupport.h"
#include "agentlib/flow/FlowdexSettings.h"

namespace {

class FlowdexSettingsTest : public ActorTest {};

TEST_F(FlowdexSettingsTest, DefaultsThenEachChangeAtTheNextRead) {
    FlowdexSettingsCache cache;
    const FlowdexSettings& first = cache.current();
    EXPECT_FALSE(first.oldCluster);
    EXPECT_TRUE(first.newCluster);
    EXPECT_TRUE(first.flowLimiting);
    EXPECT_EQ(first.limitClearMs, 300000);
    EXPECT_EQ(first.maxTemplateBytes, size_t(64 << 20));

    setKey("Flowdex.enable-old-cluster", "1");
    setKey("FlowdexCollector.max-templates", "0");  // no bound
    EXPECT_TRUE(cache.current().oldCluster);
    EXPECT_EQ(cache.current().maxTemplates, SIZE_MAX);

    // Written to a layer directly, not through the configuration: seen all the same.
    m_storage->set("Flowdex.enable-new-cluster", "0");
    EXPECT_FALSE(cache.current().newCluster);

    // A value that is no number reads as the key's default, as before.
    setKey("FlowdexCollector.device-flow-limit-clear-ms", "soon");
    EXPECT_EQ(cache.current().limitClearMs, 300000);
}

}  // namespace
