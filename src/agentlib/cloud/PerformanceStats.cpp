#include "agentlib/cloud/PerformanceStats.h"

#include <chrono>

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class IntervalOnlyStats : public PerformanceStats {
public:
    std::shared_ptr<Message const> makeReport() override {
        auto message = newMessage(0);
        message->ctx.mutable_gate_session()->set_id(0);
        const int64_t now = steadyMs();
        message->protocol.mutable_v1()->mutable_gate()->mutable_performance()->set_interval_ms(now - m_last);
        m_last = now;
        return message;
    }

private:
    int64_t m_last = steadyMs();
};

PerformanceStatsFactory& factory() {
    static PerformanceStatsFactory installed;
    return installed;
}

} // namespace

std::unique_ptr<PerformanceStats> createPerformanceStats() {
    if (factory()) {
        if (auto stats = factory()()) return stats;
    }
    return std::make_unique<IntervalOnlyStats>();
}

void setPerformanceStatsFactory(PerformanceStatsFactory installed) { factory() = std::move(installed); }
