// The test cloud as a program, for trying a collector by hand; `cloudsim
// --help` lists its options and the paths it serves. It prints the base URL,
// one line per request as it is answered, each login's result and
// agent-control ping, and when interrupted what it saw (never the token).

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <Poco/Exception.h>

#include "cloudsim/lib/AgentControlService.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/program/Options.h"
#include "cloudsim/program/SnmpWalkDemo.h"
#include "cloudsim/lib/WatchdogEndpoints.h"

namespace {

constexpr int kLoginSuccess = 1;

std::string tokenText(const cloudsim::ConnectionRecord& record) {
    return record.tokenValid ? ", token valid" : ", token: " + record.tokenProblem;
}

std::string describeAnswer(const cloudsim::ConnectionRecord& record) {
    std::string line = "#" + std::to_string(record.index) + " " + record.method + " " + record.target + " -> ";
    if (record.answeredStatus == 0) {
        return line + "no answer (scripted)";
    }
    line += std::to_string(record.answeredStatus);
    const std::string note = record.note.empty() ? "" : ", " + record.note;
    // Plain HTTP requests: the agent id, provisioning and the object store.
    if (record.method == "POST") {
        return line + tokenText(record) + note;
    }
    if (record.method != "GET" || cloudsim::isBootstrapPath(record.path) || cloudsim::isRecoveryPath(record.path)) {
        return line + note;
    }
    if (!record.handshakeProblems.empty()) {
        return line + " (" + cloudsim::joinProblems(record.handshakeProblems) + ")";
    }
    if (record.upgraded) {
        line += " upgraded";
    }
    if (cloudsim::isAgentControlPath(record.path)) {
        return line + ", agent-control channel (no token; its login follows)";
    }
    return line + tokenText(record);
}

// A file's whole text; throws when it cannot be read.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string describeEvent(const cloudsim::ChannelEvent& event) {
    const std::string prefix = "#" + std::to_string(event.connection) + " ";
    const bool agentControl = cloudsim::isAgentControlPath(event.path);
    if (event.kind == cloudsim::ChannelEvent::Kind::ControlPing) {
        return prefix + "agent-control ping " + std::to_string(event.sequence) +
               (event.answered ? ", pong sent" : ", not answered");
    }
    return prefix + (agentControl ? "agent-control login: " : "login: ") +
           (event.status == kLoginSuccess ? "accepted" : "refused (status " + std::to_string(event.status) + ")");
}

} // namespace

int main(int argc, char** argv) {
    cloudsim::ParsedOptions parsed = cloudsim::parseProgramOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::cerr << "cloudsim: " << parsed.error << "\n";
        return 2;
    }
    const cloudsim::ProgramOptions& options = parsed.options;
    if (options.help) {
        std::cout << cloudsim::programHelp();
        return 0;
    }

    // Ctrl-C and SIGTERM are held back in every thread (the server's threads
    // inherit the mask) and taken here by sigwait: a handler could run on
    // any server thread and leave this one waiting for good, and a signal
    // between a flag's check and the wait would be lost.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::mutex output;
    try {
        cloudsim::CloudSimOptions simOptions;
        simOptions.tls = options.tls;
        simOptions.port = options.port;
        cloudsim::CloudSim sim(simOptions);
        sim.setSecret(options.secret);
        sim.setTokenCheck(options.checkToken);
        sim.setLogin(options.login);
        // As the tenant does: a collector's agent-control channel sends no
        // pings until it has logged in.
        cloudsim::LoginScript agentControlLogin;
        agentControlLogin.framing = cloudsim::LoginFraming::RoutedV2;
        sim.setAgentControlLogin(agentControlLogin);
        // The health channel and the connection test log in too, in
        // HealthMsg frames.
        cloudsim::LoginScript healthLogin;
        healthLogin.framing = cloudsim::LoginFraming::Health;
        sim.setHealthLogin(healthLogin);
        if (options.gate) {
            cloudsim::GateScript gate;
            gate.enabled = true;
            gate.approve = true;
            sim.setGate(gate);
        }
        if (!options.recoveryScript.empty()) {
            const std::string signaturePath = options.recoveryScript + ".sig";
            std::ifstream signature(signaturePath, std::ios::binary);
            sim.setRecoveryScript(fileText(options.recoveryScript), signature ? fileText(signaturePath) : "");
        }
        if (!options.machinePingAnswer.empty()) sim.setMachinePingAnswer(fileText(options.machinePingAnswer));
        if (options.answer != 0) {
            sim.setFault(cloudsim::UpgradeFault::answer(options.answer));
        }
        sim.setRequestObserver([&output](const cloudsim::ConnectionRecord& record) {
            std::lock_guard<std::mutex> lock(output);
            std::cout << describeAnswer(record) << std::endl;
        });
        sim.setChannelObserver([&output](const cloudsim::ChannelEvent& event) {
            std::lock_guard<std::mutex> lock(output);
            std::cout << describeEvent(event) << std::endl;
        });
        {
            std::lock_guard<std::mutex> lock(output);
            std::cout << sim.baseUrl() << std::endl;
            if (options.tls) {
                std::cout << "CA certificate (valid while cloudsim runs): "
                          << cloudsim::TestCertificates::shared()->caFile() << std::endl;
            }
        }
        std::atomic<bool> walkStop{false};
        std::thread walk;
        if (!options.snmpWalk.empty()) {
            walk = std::thread([&] {
                cloudsim::runSnmpWalkDemo(sim, options.snmpWalk, walkStop, [&output](const std::string& line) {
                    std::lock_guard<std::mutex> lock(output);
                    std::cout << line << std::endl;
                });
            });
        }
        int taken = 0;
        sigwait(&stopSignals, &taken);
        walkStop = true;
        if (walk.joinable()) walk.join();
        sim.stop();
        std::lock_guard<std::mutex> lock(output);
        for (const cloudsim::ConnectionRecord& record : sim.connections()) {
            // Provisioning, the agent-control channel and the object store take no token.
            const bool tokenAsked = (record.method == "GET" || record.method == "POST") &&
                                    !cloudsim::isBootstrapPath(record.path) &&
                                    !cloudsim::isAgentControlPath(record.path) &&
                                    !cloudsim::isRecoveryPath(record.path);
            std::cout << record.index << " " << record.method << " " << record.target << " -> "
                      << record.answeredStatus
                      << (tokenAsked ? " token " + (record.tokenValid ? "valid" : record.tokenProblem) : " no token")
                      << ", " << record.frames.size() << " frames, " << record.pings.size() << " pings\n";
        }
    } catch (const Poco::Exception& error) {
        std::cerr << "cloudsim: cannot serve on 127.0.0.1:" << options.port << ": " << error.displayText() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "cloudsim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
