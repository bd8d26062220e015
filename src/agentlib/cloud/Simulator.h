#pragma once
// The client side of simulated mode ("com.kesto.agent.behavior" is
// "simulated"): the record of a simulated tenant, the process-wide registry
// of the simulator's data managers, the announcement of a tenant to one of
// them, and the lookup of the simulator's endpoint through its web actor.
// The simulator itself is outside this system: with the built-in factory
// hooks its data managers are placeholders and the lookup keeps failing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <Poco/Net/IPAddress.h>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"

struct SimulatorSession {
    std::string tenantSuffix;
    ActorRef target;
    // Id -1001, gate session -1001; content set by simulatorAnnounce.
    std::shared_ptr<Message> message;
};

struct SimulatorEndpoint {
    std::string hostName = "KestoSim";
    Poco::Net::IPAddress address;
    int32_t port = 0;
    std::string extra;
};

// The record of the current tenant ("domain-prefix"); a missing
// "com.kesto.simulator.tenantInfo.<prefix>.suffix" throws StorageException.
SimulatorSession simulatorSessionMessage();

// Builds the record and tells the data manager of `serviceType` (1 Nmap,
// 2 HTTP, 3 SNMP, 4 UDP, 5 TCP) an internal sim naming the tenant suffix;
// any other type logs "Unhandled" and sends nothing.
SimulatorSession simulatorAnnounce(int serviceType);

// Creates the six data managers from their factory hooks as watched children
// of the running actor and puts them in the registry.
void simulatorDataManagers();
// Empties the registry (the actors are not stopped).
void simulatorDataManagersClear();

// The registry's slot of a data manager: 1 to 5 as above, 6 the WebSocket
// data manager. Empty for any other number.
ActorRef simulatorDataManager(int slot);
// Puts `manager` in a slot (tests, and whoever provides a simulator).
void setSimulatorDataManager(int slot, ActorRef manager);

// Asks the WebSocket data manager for the web actor and the web actor for
// the address text, until one pass succeeds; each failed pass logs "Failed
// to get the simulator's address. Is it running?" and waits 10 s. Line 1 of
// the answer is "ip/port"; lines 2 and 3, when present, replace
// `routedNetworks` and `passwordUsernames`.
SimulatorEndpoint simulatorAddress(const SimulatorSession& session, std::string& routedNetworks,
                                   std::string& passwordUsernames);
// One pass of the lookup: the endpoint, or empty after the failure line.
// The cloud link asks once per connection attempt and waits for the next
// attempt on its own timer, so that its actor stays free to be stopped.
std::optional<SimulatorEndpoint> trySimulatorAddress(const SimulatorSession& session, std::string& routedNetworks,
                                                     std::string& passwordUsernames);
// The wait between passes (ms).
constexpr int64_t kSimulatorRetryWaitMs = 10000;

// Replaces the wait between failed passes (milliseconds); empty: a sleep of
// the calling thread, marked blocking. For tests.
using SimulatorRetryWait = std::function<void(int64_t ms)>;
void setSimulatorRetryWait(SimulatorRetryWait wait);

// One answer text parsed as simulatorAddress does; throws on bad text.
SimulatorEndpoint parseSimulatorAnswer(const std::string& text, std::string& routedNetworks,
                                       std::string& passwordUsernames);
