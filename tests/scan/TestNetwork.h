#pragma once
// Private network namespaces for the ICMP tests and benchmarks: an agent
// namespace linked by veth pairs to a peer namespace whose addresses the
// kernel answers (198.18.0.0/24) and to a responder namespace where the
// kernel keeps silent and a test responder answers (198.19.1.0/24). No
// default route exists anywhere, so nothing can leave; the set-up refuses
// to go on if one is found. Names carry the process id, so parallel runs
// never share a namespace. Everything is removed by name at the end.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../SpawnedProgram.h"

class TestNetwork {
public:
    // The agent side's own addresses.
    static constexpr const char* kAgentPeerSide = "198.18.0.1";
    static constexpr const char* kAgentResponderSide = "198.19.1.1";

    // `livePeers`: addresses 198.18.0.x (x from 2) the peer namespace holds;
    // for larger sets the benchmark passes its own list. Empty `problem`
    // and a network, or a reason and nothing.
    static std::unique_ptr<TestNetwork> create(const std::vector<std::string>& peerAddresses, int peerPrefix,
                                               std::string& problem) {
        std::unique_ptr<TestNetwork> network(new TestNetwork());
        if (!network->build(peerAddresses, peerPrefix, problem)) return nullptr;
        return network;
    }

    ~TestNetwork() {
        for (int fd : {m_agentFd, m_peerFd, m_responderFd}) {
            if (fd >= 0) close(fd);
        }
        for (const std::string& name : m_created) runProgram({"ip", "netns", "del", name}, ProgramStreams::quiet());
    }

    int agentNs() const { return m_agentFd; }
    int peerNs() const { return m_peerFd; }
    int responderNs() const { return m_responderFd; }
    const std::string& peerName() const { return m_peer; }
    const std::string& agentName() const { return m_agent; }

    // Runs `fn` on the calling thread inside namespace `nsFd`, then returns
    // the thread to where it was. Sockets made inside stay in that namespace.
    static bool inNamespace(int nsFd, const std::function<void()>& fn) {
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0) return false;
        if (setns(nsFd, CLONE_NEWNET) != 0) {
            close(home);
            return false;
        }
        fn();
        bool back = setns(home, CLONE_NEWNET) == 0;
        close(home);
        return back;
    }

    // Puts the peer's whole block behind one router: the agent side keeps
    // only its own address and reaches every other address of `block`
    // through `gateway` (a peer address), so a sweep of thousands of
    // addresses needs two neighbour entries instead of one per address (the
    // kernel's neighbour table is shared by every namespace and holds 1,024
    // entries by default). The peer does not forward, so an address it does
    // not hold stays silent.
    bool routeThroughPeer(const std::string& ownAddress, const std::string& block, const std::string& gateway,
                          std::string& problem) {
        return ip({"-n", m_agent, "addr", "flush", "dev", m_agentPeerLink}, problem) &&
               ip({"-n", m_agent, "addr", "add", ownAddress + "/32", "dev", m_agentPeerLink}, problem) &&
               ip({"-n", m_agent, "route", "add", block, "via", gateway, "dev", m_agentPeerLink, "onlink"},
                  problem) &&
               noDefaultRoute(m_agent, problem);
    }

    // Adds addresses to the peer namespace in one batch.
    bool addPeerAddresses(const std::vector<std::string>& addresses, int prefix) {
        std::string path = "/tmp/kesto-scan-" + std::to_string(getpid()) + ".batch";
        {
            std::ofstream batch(path);
            for (const std::string& a : addresses) {
                batch << "addr add " << a << "/" << prefix << " dev " << m_peerLink << "\n";
            }
        }
        bool ok = runProgram({"ip", "-n", m_peer, "-batch", path}, ProgramStreams::quiet()) == 0;
        std::remove(path.c_str());
        return ok;
    }

private:
    TestNetwork() = default;

    bool ip(const std::vector<std::string>& args, std::string& problem) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        if (runProgram(argv, {}, &output) == 0) return true;
        problem = "ip";
        for (const std::string& a : args) problem += " " + a;
        problem += ": " + output;
        return false;
    }

    bool addNamespace(const std::string& name, int& fd, std::string& problem) {
        if (!ip({"netns", "add", name}, problem)) return false;
        m_created.push_back(name);
        fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            problem = "cannot open /run/netns/" + name;
            return false;
        }
        return ip({"-n", name, "link", "set", "lo", "up"}, problem);
    }

    bool link(const std::string& from, const std::string& fromLink, const std::string& to, const std::string& toLink,
              const std::string& fromAddress, std::string& problem) {
        // Made inside the namespaces, so nothing is ever left in the machine's own.
        return ip({"-n", from, "link", "add", fromLink, "type", "veth", "peer", "name", toLink, "netns", to},
                  problem) &&
               ip({"-n", from, "addr", "add", fromAddress, "dev", fromLink}, problem) &&
               ip({"-n", from, "link", "set", fromLink, "up"}, problem) &&
               ip({"-n", to, "link", "set", toLink, "up"}, problem);
    }

    bool noDefaultRoute(const std::string& name, std::string& problem) {
        std::string routes;
        if (runProgram({"ip", "-n", name, "route", "show", "default"}, {}, &routes) != 0 || !routes.empty()) {
            problem = "namespace " + name + " has a default route (" + routes + "); refusing to send anything";
            return false;
        }
        return true;
    }

    bool build(const std::vector<std::string>& peerAddresses, int peerPrefix, std::string& problem) {
        std::string id = std::to_string(getpid());
        m_agent = "kscan-" + id + "-a";
        m_peer = "kscan-" + id + "-b";
        m_responder = "kscan-" + id + "-c";
        m_peerLink = "k" + id + "ba";
        m_agentPeerLink = "k" + id + "ab";
        if (!addNamespace(m_agent, m_agentFd, problem) || !addNamespace(m_peer, m_peerFd, problem) ||
            !addNamespace(m_responder, m_responderFd, problem)) {
            return false;
        }
        if (!link(m_agent, m_agentPeerLink, m_peer, m_peerLink,
                  std::string(kAgentPeerSide) + "/" + std::to_string(peerPrefix), problem) ||
            !link(m_agent, "k" + id + "ac", m_responder, "k" + id + "ca", std::string(kAgentResponderSide) + "/24",
                  problem)) {
            return false;
        }
        if (!addPeerAddresses(peerAddresses, peerPrefix)) {
            problem = "cannot add the peer addresses";
            return false;
        }
        std::vector<std::string> responderAddresses;
        for (int host = 2; host <= 13; ++host) responderAddresses.push_back("198.19.1." + std::to_string(host));
        for (const std::string& a : responderAddresses) {
            if (!ip({"-n", m_responder, "addr", "add", a + "/24", "dev", "k" + id + "ca"}, problem)) return false;
        }
        // The responder namespace's kernel stays silent; the test responder speaks.
        if (runProgram({"ip", "netns", "exec", m_responder, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"},
                       ProgramStreams::quiet()) != 0) {
            problem = "cannot silence the responder namespace's echo";
            return false;
        }
        return noDefaultRoute(m_agent, problem) && noDefaultRoute(m_peer, problem) &&
               noDefaultRoute(m_responder, problem);
    }

    std::vector<std::string> m_created;
    std::string m_agent, m_peer, m_responder, m_peerLink, m_agentPeerLink;
    int m_agentFd = -1, m_peerFd = -1, m_responderFd = -1;
};
