#pragma once
// The UDP ports a collector listens on (the flow collector, the syslog
// session): one bound session of the agent's UdpService per port, asked for
// with `create_bound_session` and held from its `bound` report on, watched
// so that one that ends is asked for again.
//
// A plain value inside its owner actor: the owner calls it from its own
// handlers, so the requests, watches and stops are made as that actor, and
// hands it the `bound` reports and the ends of the actors it watches.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/v1/common.pb.h"
#include "agentlib/actor/ActorRef.h"

class UdpPortSet {
public:
    struct Settings {
        // The port bound for a listed one; the listed port itself when unset.
        int (*portToBind)(int listedPort) = nullptr;
        // The warning (level 4) for a list item that names no port.
        std::string (*invalidItemLine)(std::string const& item) = nullptr;
        // Where the ports released and requested by `apply` are told; untold when unset.
        void (*logChange)(std::string const& text) = nullptr;
    };

    UdpPortSet(ActorRef udpService, Settings settings);

    // Makes the held ports those of `list` (PortList.h). A held port stays
    // when an item is its plain decimal text; any other spelling ("02055")
    // releases it, and it is asked for again with the other listed ports
    // that are not held. Items that name no port are logged and skipped.
    void apply(std::string const& list);
    // Asks for every listed port not held, each with the line "Rebinding on port ".
    void bindMissing(std::string const& list);
    // Asks for every listed port, held or not.
    void bindAll(std::string const& list);
    void bind(uint16_t port);
    // Stops every held listener; none of their ends is reported back.
    void releaseAll();

    // The listener (`sender()`) reports its port bound: it is held from now
    // on; one held for that port before is released.
    void onBound(InetAddr const& local);
    // A watched actor (`sender()`) ended: when it held a port, that port is
    // asked for again and the result is true.
    bool onTerminated();

    // The port `listener` holds; 0 when it holds none.
    uint16_t portOf(ActorRef const& listener) const;
    bool holds(uint16_t port) const { return m_ports.count(port) != 0; }
    bool empty() const { return m_ports.empty(); }
    std::vector<uint16_t> ports() const;
    // Each held port in ascending order followed by a blank ("2055 6343 "), for the session reports.
    std::string portsText() const;

private:
    struct Listed {
        std::string item;
        uint16_t port;  // to bind
    };
    std::vector<Listed> listed(std::string const& list, bool warn) const;
    void release(ActorRef const& listener);

    ActorRef m_udpService;
    Settings m_settings;
    std::map<uint16_t, ActorRef> m_ports;
};
