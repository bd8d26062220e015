#pragma once
// A private snmpd on loopback for tests and benchmarks: its own
// configuration, state folder and ephemeral ports (read back from /proc),
// several 127.0.0.x addresses standing for distinct devices, v1/v2c
// communities (with "@N" indexing) and a v3 user for every protocol pair.
// Stopped by its pid, never by name.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../SpawnedProgram.h"
#include "../TempFolder.h"
#include "BigTableResponder.h"

class SnmpdPeer {
public:
    // The v3 users: name, snmpd auth token, snmpd priv token ("" for none).
    struct User {
        const char* name;
        const char* auth;
        const char* priv;
    };
    static const std::vector<User>& users() {
        static const std::vector<User> list = {
            {"noauthUser", "", ""},        {"md5only", "MD5", ""},          {"sha1only", "SHA", ""},
            {"sha224", "SHA-224", ""},     {"sha256", "SHA-256", ""},       {"sha384", "SHA-384", ""},
            {"sha512", "SHA-512", ""},     {"md5des", "MD5", "DES"},        {"shaaes", "SHA", "AES"},
            {"sha256a192", "SHA-256", "AES-192"}, {"sha384a256", "SHA-384", "AES-256"},
            {"sha512a192c", "SHA-512", "AES192C"}, {"sha512a256c", "SHA-512", "AES256C"},
        };
        return list;
    }
    static constexpr const char* kAuthPass = "authpass123";
    static constexpr const char* kPrivPass = "privpass123";

    // `devices` loopback addresses 127.0.0.1 … 127.0.0.n; the users'
    // authentication passphrase is `authPass`.
    explicit SnmpdPeer(int devices = 2, std::string authPass = kAuthPass)
        : m_devices(devices), m_authPass(std::move(authPass)) {}
    ~SnmpdPeer() { stop(); }

    // Serves a table of `rows` rows and three columns (BigTableResponder.h)
    // from the next start on, through a pass_persist responder; the string
    // column's values carry `padding` more bytes each.
    void addBigTable(int rows, int padding = 0) {
        m_bigTableRows = rows;
        m_bigTablePadding = padding;
    }

    // Starts snmpd with `engineId`; ports are kept from an earlier start so
    // that a restart stands for the same devices.
    void start(const std::string& engineId = "kesto-test-1") {
        if (m_dir.empty()) {
            m_scratch = std::make_unique<TempFolder>("kesto-snmpd");
            m_dir = m_scratch->path().string();
        }
        std::string persist = m_dir + "/persist-" + std::to_string(++m_starts);
        std::filesystem::create_directories(persist);
        writeConfig(engineId);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string conf = m_dir + "/snmpd.conf";
        ProgramStreams streams;
        streams.outFd = out[1];
        streams.errToOut = true;
        streams.environment = {"SNMP_PERSISTENT_DIR=" + persist, "MIBS="};
        m_pid = spawnProgram({"snmpd", "-f", "-Lo", "-C", "-c", conf, "-M", "/nonexistent", "-I",
                              "-smux,mteTrigger,mteTriggerConf,ifTable,hrSystem"},
                             streams);
        close(out[1]);
        m_reader = std::thread([this, fd = out[0]] { readOutput(fd); });
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_ready || m_ended; }) || !m_ready) {
            throw std::runtime_error("snmpd did not start: " + m_output);
        }
        lock.unlock();
        if (m_ports.empty()) readPorts();
    }

    void stop() {
        if (m_pid > 0) {
            stopProgram(m_pid);
            m_pid = -1;
        }
        if (m_reader.joinable()) m_reader.join();
        std::lock_guard<std::mutex> guard(m_lock);
        m_ready = m_ended = false;
    }

    // UDP port of device i (0-based: 127.0.0.(i+1)).
    int port(int device = 0) const { return m_ports.at(device); }
    pid_t pid() const { return m_pid; }
    std::string output() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_output;
    }

private:
    void writeConfig(const std::string& engineId) {
        std::ofstream conf(m_dir + "/snmpd.conf");
        conf << "agentaddress ";
        for (int i = 0; i < m_devices; ++i) {
            conf << (i ? "," : "") << "udp:127.0.0." << (i + 1) << ":" << (m_ports.empty() ? 0 : m_ports[i]);
        }
        conf << "\nengineID " << engineId << "\n";
        // No log line per request: a walk would otherwise pay for thousands.
        conf << "dontLogTCPWrappersConnects yes\n";
        if (m_bigTableRows > 0) {
            std::string script = m_dir + "/bigtable.pl";
            std::ofstream(script) << kBigTableScript;
            conf << "pass_persist " << kBigTableRoot << " /usr/bin/perl " << script << " " << m_bigTableRows << " "
                 << m_bigTablePadding << "\n";
        }
        conf << "rocommunity public default\nrwcommunity private default\nrocommunity public@5 default\n";
        for (const User& user : users()) {
            conf << "createUser " << user.name;
            if (*user.auth) conf << " " << user.auth << " \"" << m_authPass << "\"";
            if (*user.priv) conf << " " << user.priv << " \"" << kPrivPass << "\"";
            conf << "\n";
            conf << (std::string(user.name) == "shaaes" ? "rwuser " : "rouser ") << user.name << " "
                 << (*user.priv ? "priv" : *user.auth ? "auth" : "noauth") << "\n";
        }
    }

    void readOutput(int fd) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            std::lock_guard<std::mutex> guard(m_lock);
            m_output.append(buffer, static_cast<size_t>(n));
            if (m_output.find("NET-SNMP version") != std::string::npos) m_ready = true;
            m_changed.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> guard(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    // The ports snmpd bound: its socket inodes matched in /proc/net/udp.
    void readPorts() {
        std::map<std::string, int> byAddress;
        std::vector<std::string> inodes;
        std::string fdDir = "/proc/" + std::to_string(m_pid) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fdDir)) {
            std::error_code error;
            std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
        }
        std::ifstream udp("/proc/net/udp");
        std::string line;
        std::getline(udp, line);
        while (std::getline(udp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            for (const std::string& own : inodes) {
                if (own != inode) continue;
                unsigned address = std::stoul(local.substr(0, 8), nullptr, 16);
                int port = static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
                // /proc prints the address in host order of a little-endian word.
                int lastOctet = static_cast<int>((address >> 24) & 0xff);
                byAddress["127.0.0." + std::to_string(lastOctet)] = port;
            }
        }
        for (int i = 0; i < m_devices; ++i) {
            auto found = byAddress.find("127.0.0." + std::to_string(i + 1));
            if (found == byAddress.end()) throw std::runtime_error("snmpd port not found");
            m_ports.push_back(found->second);
        }
    }

    int m_devices;
    std::string m_authPass;
    int m_bigTableRows = 0;
    int m_bigTablePadding = 0;
    std::unique_ptr<TempFolder> m_scratch;
    std::string m_dir;
    int m_starts = 0;
    pid_t m_pid = -1;
    std::vector<int> m_ports;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_ready = false;
    bool m_ended = false;
};
