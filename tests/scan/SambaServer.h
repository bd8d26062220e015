#pragma once
// A Samba smbd of the test's own, started inside the test's private network
// namespace (so it serves 127.0.0.1:445 there and nowhere else), with every
// directory, its pid file and its log under a temporary folder. It runs in a
// process group of its own, so its end takes its helper processes with it;
// it is stopped by that id, never by name.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../SpawnedProgram.h"
#include "../TempFolder.h"

class SambaServer {
public:
    static constexpr const char* kSmbd = "/usr/sbin/smbd";
    static constexpr const char* kWorkgroup = "TESTGRP";
    static constexpr const char* kNetbiosName = "TESTSRV";

    // `nt1`: lower the protocol floor to SMB1 (NT1); otherwise Samba's default.
    static std::unique_ptr<SambaServer> start(bool nt1, std::string& problem) {
        if (access(kSmbd, X_OK) != 0) {
            problem = "samba is not installed (scripts/install-deps.sh installs it)";
            return nullptr;
        }
        std::unique_ptr<SambaServer> server(new SambaServer());
        server->m_scratch = std::make_unique<TempFolder>("kesto-smbd");
        server->m_folder = server->m_scratch->path().string();
        if (!server->writeConfig(nt1) || !server->spawn(problem) || !server->waitReady(problem)) {
            if (problem.empty()) problem = "cannot start smbd";
            return nullptr;
        }
        return server;
    }

    ~SambaServer() {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            waitProgram(m_pid);
            // Helpers that outlived it (same group) go too.
            kill(-m_pid, SIGKILL);
        }
    }

    std::string log() const {
        std::ifstream in(m_folder + "/smbd.out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    SambaServer() = default;

    bool writeConfig(bool nt1) {
        for (const char* dir : {"priv", "lock", "state", "state/ncalrpc", "cache", "pid"}) {
            std::error_code error;
            std::filesystem::create_directories(m_folder + "/" + dir, error);
            if (error) return false;
        }
        std::ofstream conf(m_folder + "/smb.conf");
        conf << "[global]\n"
             << "  workgroup = " << kWorkgroup << "\n"
             << "  netbios name = " << kNetbiosName << "\n"
             << "  server role = standalone server\n"
             << (nt1 ? "  server min protocol = NT1\n" : "")
             << "  interfaces = lo\n"
             << "  bind interfaces only = yes\n"
             << "  smb ports = 445\n"
             << "  disable netbios = yes\n"
             << "  map to guest = Bad User\n"
             << "  restrict anonymous = 0\n"
             << "  load printers = no\n"
             << "  printcap name = /dev/null\n"
             << "  private dir = " << m_folder << "/priv\n"
             << "  lock directory = " << m_folder << "/lock\n"
             << "  state directory = " << m_folder << "/state\n"
             << "  cache directory = " << m_folder << "/cache\n"
             << "  pid directory = " << m_folder << "/pid\n"
             << "  ncalrpc dir = " << m_folder << "/state/ncalrpc\n"
             << "  log file = " << m_folder << "/log.%m\n";
        return static_cast<bool>(conf);
    }

    bool spawn(std::string& problem) {
        std::string conf = m_folder + "/smb.conf";
        std::string out = m_folder + "/smbd.out";
        std::vector<std::string> argv{kSmbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", conf};
        ProgramStreams streams = ProgramStreams::outputTo(out);
        streams.inPath = "/dev/null";
        streams.ownProcessGroup = true;
        m_pid = spawnProgram(argv, streams);
        if (m_pid < 0) {
            problem = "cannot run smbd";
            return false;
        }
        return true;
    }

    // smbd takes a moment to open its port; nothing signals it but the port.
    bool waitReady(std::string& problem) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                problem = "smbd ended at once: " + log();
                return false;
            }
            try {
                Poco::Net::StreamSocket probe;
                probe.connect(Poco::Net::SocketAddress("127.0.0.1", 445), Poco::Timespan(1, 0));
                return true;
            } catch (const Poco::Exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        problem = "smbd did not open port 445: " + log();
        return false;
    }

    // Its configuration, state and output; removed after the destructor stopped it.
    std::unique_ptr<TempFolder> m_scratch;
    std::string m_folder;
    pid_t m_pid = -1;
};
