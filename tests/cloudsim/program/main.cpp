// The test cloud as a program, for trying a collector by hand:
//   cloudsim [--tls] [--port N] [--secret TEXT] [--no-token-check]
//            [--login authmsg|health|routed] [--answer STATUS]
// It prints the base URL, serves until interrupted, then lists what it saw
// (never the token).

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "cloudsim/lib/CloudSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

int usage() {
    std::cerr << "usage: cloudsim [--tls] [--port N] [--secret TEXT] [--no-token-check]\n"
                 "                [--login authmsg|health|routed] [--answer STATUS]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    cloudsim::CloudSimOptions options;
    std::string secret;
    bool checkToken = true;
    cloudsim::LoginScript login;
    int answer = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--port" && hasValue) {
            options.port = static_cast<uint16_t>(std::stoi(argv[++i]));
        } else if (arg == "--secret" && hasValue) {
            secret = argv[++i];
        } else if (arg == "--no-token-check") {
            checkToken = false;
        } else if (arg == "--login" && hasValue) {
            std::string framing = argv[++i];
            login.framing = framing == "authmsg"  ? cloudsim::LoginFraming::AuthMsg
                            : framing == "health" ? cloudsim::LoginFraming::Health
                            : framing == "routed" ? cloudsim::LoginFraming::RoutedV2
                                                  : cloudsim::LoginFraming::None;
            if (login.framing == cloudsim::LoginFraming::None) {
                return usage();
            }
        } else if (arg == "--answer" && hasValue) {
            answer = std::stoi(argv[++i]);
        } else {
            return usage();
        }
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        cloudsim::CloudSim sim(options);
        sim.setSecret(secret);
        sim.setTokenCheck(checkToken);
        sim.setLogin(login);
        if (answer != 0) {
            sim.setFault(cloudsim::UpgradeFault::answer(answer));
        }
        std::cout << sim.baseUrl() << std::endl;
        while (!g_stop) {
            pause();
        }
        sim.stop();
        for (const cloudsim::ConnectionRecord& record : sim.connections()) {
            std::cout << record.index << " " << record.method << " " << record.target << " -> "
                      << record.answeredStatus << " token " << (record.tokenValid ? "valid" : record.tokenProblem)
                      << ", " << record.frames.size() << " frames, " << record.pings.size() << " pings\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "cloudsim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
