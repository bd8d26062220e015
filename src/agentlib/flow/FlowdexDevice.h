#pragma once
// The collector's record of one exporting device, keyed by the exporter's
// address without port: the cloud's verdict and settings, the flow limit,
// the IPFIX templates learned from it, the kind of datagram it last sent and
// its counters since the last statistics report.

#include <cstdint>
#include <ostream>
#include <string>

#include "agent/v1/common.pb.h"
#include "agent/v1/flowdex.pb.h"
#include "agentlib/core/TokenBucket.h"
#include "agentlib/flow/NetflowParser.h"
#include "agentlib/flow/SFlowAggregation.h"

struct FlowdexDevice {
    // The record a cloud verdict makes before it applies its fields.
    explicit FlowdexDevice(int64_t createdUs);
    // The record the first datagram of an unknown exporter makes: received
    // and dropped once, with the datagram's length.
    FlowdexDevice(const InetAddr& address, uint16_t sourcePort, uint16_t localPort, uint64_t firstLength,
                  int64_t createdUs);

    int64_t deviceId = -1;
    InetAddr address;
    uint16_t sourcePort = 0;
    uint16_t localPort = 0;
    uint64_t flowSequence = 0;
    bool simulatedSampling = false;
    uint32_t samplingRate = 1;
    TokenBucket limiter;  // unlimited until the cloud sets it
    int64_t lastLimited = 0;
    NetflowParser parser;
    SFlowAggregation aggregated;
    // sFlow decode reports written in the current minute: a device sending
    // bad datagrams must not flood standard error.
    int64_t sflowReportWindowUs = 0;
    uint32_t sflowReports = 0;
    int32_t approval = FlowdexDeviceStatus::DETECTED;
    // Whether the cloud was asked about it: new exporters beyond the lookup
    // rate are asked when they send again.
    bool lookupSent = false;
    int32_t deviceStatus = FlowdexDeviceConfiguration::SENDING;
    int32_t dataType = FlowdexDeviceConfiguration::UNKNOWN;
    uint64_t pktsReceived = 0, bytesReceived = 0, flowsReceived = 0;
    uint64_t pktsDropped = 0, bytesDropped = 0, flowsDropped = 0;
    uint64_t pktsUnknown = 0, bytesUnknown = 0, flowsUnknown = 0;

    InetAddr sourceAddress() const { return address; }
    bool isSimulated() const { return simulatedSampling; }
    bool isLimited() const { return deviceStatus == FlowdexDeviceConfiguration::LIMITED; }
    std::string approvalStatusName() const;
    std::string deviceStatusName() const;
    std::string dataTypeName() const;
    void resetStats();

    std::string printShort() const;
    void print(std::ostream& out) const;
};
