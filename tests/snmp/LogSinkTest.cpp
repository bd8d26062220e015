// The library's diagnostics in the agent log, and its critical errors.

#include <gtest/gtest.h>

#include "actor/ActorTestSupport.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/snmp/NetSnmpInternal.h"

TEST_F(ActorTest, LibraryLinesGoToTheAgentLogAtDebugLevel) {
    initNetSnmpLibrary();
    setLogLevel(6);
    snmp_log(LOG_ERR, "first library line\n");
    EXPECT_EQ(m_logger->countContaining("library line"), 0u);
    setLogLevel(7);
    snmp_log(LOG_ERR, "second library line\n");
    EXPECT_EQ(m_logger->countContaining("7 (snmp++) second library line"), 1u);
    // Below the default profile's threshold: not even at level 7.
    snmp_log(LOG_INFO, "third library line\n");
    EXPECT_EQ(m_logger->countContaining("third library line"), 0u);
    EXPECT_FALSE(takeCriticalLibraryError());

    // A critical entry ends the worker once the library call has returned,
    // whatever the agent's level.
    setLogLevel(3);
    snmp_log(LOG_CRIT, "critical library line\n");
    try {
        throwOnCriticalLibraryError();
        ADD_FAILURE() << "no abort";
    } catch (const ActorAbortException& abort) {
        EXPECT_EQ(abort.text(), "Exiting due to critical snmp++ error");
    }
    EXPECT_FALSE(takeCriticalLibraryError());
}
