#pragma once
// The test cloud program's SNMP walk: once the collector's link is in
// service, the cloud opens an SNMP session on it, asks for a walk of a
// device's system group and prints the rows the collector sends back.

#include <atomic>
#include <functional>
#include <string>

namespace cloudsim {

class CloudSim;

// `device` is "IPv4:port" of an SNMP agent answering v2c community
// "public". Runs until the walk is printed or `stop` is set; `print` gets
// one line at a time.
void runSnmpWalkDemo(CloudSim& sim, const std::string& device, const std::atomic<bool>& stop,
                     const std::function<void(const std::string&)>& print);

// Whether `device` is "IPv4:port" (the program's --snmp-walk value).
bool isSnmpDevice(const std::string& device);

}  // namespace cloudsim
