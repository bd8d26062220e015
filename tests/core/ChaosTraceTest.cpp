#include "agentlib/core/ChaosTrace.h"

#include <gtest/gtest.h>

TEST(ChaosTrace, NatureAndFieldTexts) {
    ChaosTraceRecord unknown("w", "t", {}, "a", "b", 7);
    EXPECT_EQ(chaosTraceJson(unknown),
              R"({"clear":false,"drop":false,"field":"value","nature":"[7]","originalValue":"a",)"
              R"("randomize":false,"tableName":"t","tenantWorker":"w","valueUsed":"b"})");

    ChaosTraceRecord r("worker", "ifTable", {"ifIndex", "ifDescr"}, "x\"y", "", 0);
    EXPECT_NE(chaosTraceJson(r).find(R"("field":"ifIndex")"), std::string::npos);
    EXPECT_NE(chaosTraceJson(r).find(R"("originalValue":"x\"y")"), std::string::npos);
    EXPECT_NE(chaosTraceJson(r).find(R"("nature":"randomize")"), std::string::npos);
    r.fieldIndex = 2;
    r.drop = true;
    EXPECT_NE(chaosTraceJson(r).find(R"("drop":true,"field":"value")"), std::string::npos);
}
