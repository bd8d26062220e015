#pragma once
// A private network namespace for the whole test process: the calling
// (main) thread leaves the machine's namespace before the actor system
// starts, so every dispatcher thread, every socket and every peer process
// started afterwards lives in it. It holds loopback and one veth link with
// 198.18.0.1/24, on which every other address is silent; there is no default
// route, so nothing can leave. ctest runs each test in its own process; the
// thread goes back to the machine's namespace when the object ends.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TestNetwork.h"

class PrivateNetwork {
public:
    static constexpr const char* kOwnAddress = "198.18.0.1";
    // On the link, and nobody answers for it.
    static constexpr const char* kSilentAddress = "198.18.0.200";

    // Empty `problem` and a network, or a reason and nothing.
    static std::unique_ptr<PrivateNetwork> enter(std::string& problem) {
        std::unique_ptr<PrivateNetwork> network(new PrivateNetwork());
        network->m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (network->m_home < 0 || unshare(CLONE_NEWNET) != 0) {
            problem = "cannot make a network namespace (needs root or CAP_SYS_ADMIN)";
            return nullptr;
        }
        std::string output;
        for (const auto& args : std::initializer_list<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "kscan0", "type", "veth", "peer", "name", "kscan1"},
                 {"ip", "addr", "add", std::string(kOwnAddress) + "/24", "dev", "kscan0"},
                 {"ip", "link", "set", "kscan0", "up"},
                 {"ip", "link", "set", "kscan1", "up"}}) {
            if (runProgram(args, {}, &output) != 0) {
                problem = args[1] + " " + args[2] + ": " + output;
                return nullptr;
            }
        }
        std::string routes;
        if (runProgram({"ip", "route", "show", "default"}, {}, &routes) != 0 || !routes.empty()) {
            problem = "the private namespace has a default route; refusing to send anything";
            return nullptr;
        }
        return network;
    }

    ~PrivateNetwork() {
        if (m_home >= 0) {
            setns(m_home, CLONE_NEWNET);
            close(m_home);
        }
    }

private:
    PrivateNetwork() = default;
    int m_home = -1;
};
