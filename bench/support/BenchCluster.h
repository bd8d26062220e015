#pragma once
// What a benchmark needs to use the test cloud as its collector's cluster:
// the collector trusting the test certificates, and the records it
// delivered, counted frame by frame as they arrive: each frame is decoded
// once, by `countIn`, which says how many of its records count.

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agentlib/net/NetworkSecurity.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/TestCertificates.h"

// The test cloud's certificate authority (TestCertificates::shared()->caFile()
// of the process that started it) trusted by the collector's verifying
// client context, after initNetworkSecurity; false when it cannot be read.
inline bool trustCertificateAuthority(const std::string& caFile) {
    return cloudsim::trustCaInVerifyingContext(caFile);
}

// The settings both cluster benchmarks give their forwarder ("FlowdexForwarder"
// or "RavlinForwarder"): batches every 200 ms instead of the deployed period,
// so a step's records are all at the cluster soon after it ends; reconnects
// without the start-up skew; one agent of the tenant "acme".
template <class System>
void setBenchForwarderSettings(System& system, const std::string& forwarder) {
    system.set(forwarder + ".send-period-ms", "200");
    system.set("min-backoff-skew", "0");
    system.set("max-backoff-skew", "10");
    system.set("agent-id", "agent-5");
    system.set("agent-domain-prefix", "acme");
    system.set("domain-prefix", "acme");
}

class ClusterRecordCount {
public:
    using CountIn = std::function<int64_t(const std::string& payload)>;

    ClusterRecordCount(cloudsim::CloudSim& cluster, CountIn countIn)
        : m_cluster(cluster), m_countIn(std::move(countIn)) {}

    // The count, with the frames that arrived since the last look.
    int64_t count() {
        m_cluster.waitFor([&](const std::vector<cloudsim::ConnectionRecord>& records) { return scan(records) >= 0; },
                          std::chrono::milliseconds(0));
        return m_count;
    }

    // Waits until the count reaches `target` or has not moved for `quiet`.
    int64_t waitFor(int64_t target, std::chrono::milliseconds quiet) {
        int64_t last = -1;
        for (;;) {
            m_cluster.waitFor(
                [&](const std::vector<cloudsim::ConnectionRecord>& records) { return scan(records) >= target; }, quiet);
            if (m_count >= target || m_count == last) return m_count;
            last = m_count;
        }
    }

private:
    int64_t scan(const std::vector<cloudsim::ConnectionRecord>& records) {
        for (size_t c = 0; c < records.size(); ++c) {
            size_t& seen = m_framesSeen[c];
            const auto& frames = records[c].frames;
            for (; seen < frames.size(); ++seen) {
                if (!frames[seen].payload.empty()) m_count += m_countIn(frames[seen].payload);
            }
        }
        return m_count;
    }

    cloudsim::CloudSim& m_cluster;
    CountIn m_countIn;
    std::map<size_t, size_t> m_framesSeen;
    int64_t m_count = 0;
};
