#pragma once
// The process's own counters as the cloud's performance report carries them:
// processor time used since the previous report, memory, open descriptors
// and threads. One record per agent; each report starts the next interval.

#include <cstdint>
#include <memory>
#include <string>

#include "agentlib/actor/Message.h"

class PerformanceStats {
public:
    // procSelf: the process's /proc folder (tests give a folder of their own).
    explicit PerformanceStats(std::string procSelf = "/proc/self");

    // A message with id 0 whose gate case `performance` covers the time since
    // the previous report (or since construction).
    std::shared_ptr<Message> makeReport();

private:
    std::string m_procSelf;
    int64_t m_lastReportMs;
    int64_t m_lastUserMs = 0;
    int64_t m_lastSystemMs = 0;
};
