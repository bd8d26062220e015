#include "agentlib/flow/FlowdexDevice.h"

#include <sstream>

#include "agentlib/net/InetAddrText.h"

FlowdexDevice::FlowdexDevice(int64_t createdUs) : lastLimited(createdUs) {}

FlowdexDevice::FlowdexDevice(const InetAddr& address, uint16_t sourcePort, uint16_t localPort, uint64_t firstLength,
                             int64_t createdUs)
    : address(address),
      sourcePort(sourcePort),
      localPort(localPort),
      lastLimited(createdUs),
      pktsReceived(1),
      bytesReceived(firstLength),
      pktsDropped(1),
      bytesDropped(firstLength) {}

std::string FlowdexDevice::approvalStatusName() const {
    return FlowdexDeviceStatus::ApprovalStatus_Name(static_cast<FlowdexDeviceStatus::ApprovalStatus>(approval));
}

std::string FlowdexDevice::deviceStatusName() const {
    return FlowdexDeviceConfiguration::DeviceStatus_Name(
        static_cast<FlowdexDeviceConfiguration::DeviceStatus>(deviceStatus));
}

std::string FlowdexDevice::dataTypeName() const {
    return FlowdexDeviceConfiguration::DataType_Name(static_cast<FlowdexDeviceConfiguration::DataType>(dataType));
}

void FlowdexDevice::resetStats() {
    pktsReceived = bytesReceived = flowsReceived = 0;
    pktsDropped = bytesDropped = flowsDropped = 0;
    pktsUnknown = bytesUnknown = flowsUnknown = 0;
}

namespace {

void printHead(std::ostream& out, const FlowdexDevice& d) {
    out << "Device: { " << d.deviceId << "; ip address = " << d.address << " }; status = { "
        << d.approvalStatusName() << ", " << d.deviceStatusName() << ", " << d.dataTypeName()
        << " }; sampling = { rate = " << d.samplingRate << ", isSimulated = " << (d.simulatedSampling ? 1 : 0);
}

}  // namespace

std::string FlowdexDevice::printShort() const {
    std::ostringstream out;
    printHead(out, *this);
    out << " };";
    return out.str();
}

void FlowdexDevice::print(std::ostream& out) const {
    std::ios_base::fmtflags flags = out.flags();
    out << std::dec;
    printHead(out, *this);
    out << " }; limiter = { ";
    limiter.print(out);
    out << " }; stats = {"
        << " received = {" << " pkts = " << pktsReceived << "; bytes = " << bytesReceived
        << "; flows = " << flowsReceived << " }; dropped = {" << " pkts = " << pktsDropped
        << "; bytes = " << bytesDropped << "; flows = " << flowsDropped << " }; unknown = {"
        << " pkts = " << pktsUnknown << "; bytes = " << bytesUnknown << "; flows = " << flowsUnknown << " }"
        << " };";
    out.flags(flags);
}
