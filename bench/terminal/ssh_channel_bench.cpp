// A shell channel of the collector's SSH session side by side with
// OpenSSH's own client, against one private Debian sshd on 127.0.0.1 (the
// test tree's SshdPeer: its own folder, host key, user, one `sshd -i` per
// connection, stopped by pid). Both sides keep one logged-in pty shell open
// for the whole run and type the same lines into it, with the same cipher
// and MAC (aes128-ctr, hmac-sha2-512):
//
//  - bulk: `cat` of a 50 MB text file; the time from typing the line to the
//    marker echoed after it. Ours ends at a counting stand-in for the cloud
//    (each piece counted and released at once, so the results window opens
//    again), one session per results window 1, 4 and 8; OpenSSH's `ssh -tt`
//    writes into a pipe this program reads.
//  - keystroke: one byte typed into `cat > /dev/null` and its echo back.
//
// Rounds alternate between the sides (the order turns each round); the
// figures are medians over the rounds and the ratios compare them.
//
//   build/bench/bench/bench_terminal_ssh_channel [rounds] [megabytes] [keystrokes per round]
//
// Defaults 10, 50 and 20; a smoke run (KESTO_BENCH_SMOKE=1) takes 2 MB and
// 5 keystrokes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tests/terminal/SshdPeer.h"
#include "../net/session_bench_support.h"
#include "../support/BenchSmoke.h"
#include "../support/BenchTiming.h"
#include "agent/v1/ssh.pb.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/terminal/SshHostKeys.h"
#include "agentlib/terminal/TerminalProps.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCipher[] = "aes128-ctr";
constexpr char kMac[] = "hmac-sha2-512";
constexpr int32_t kChannel = 1;

// Finds a marker in a stream of pieces, across piece boundaries.
class MarkerScan {
public:
    explicit MarkerScan(std::string marker = std::string()) : m_marker(std::move(marker)) {}
    bool feed(const char* data, size_t size) {
        if (m_marker.empty()) return false;
        std::string joined = m_tail + std::string(data, std::min(size, m_marker.size()));
        if (joined.find(m_marker) != std::string::npos) return true;
        if (size >= m_marker.size() && memmem(data, size, m_marker.data(), m_marker.size())) return true;
        std::string next = m_tail + std::string(data + (size > m_marker.size() ? size - m_marker.size() : 0),
                                                std::min(size, m_marker.size()));
        m_tail = next.substr(next.size() > m_marker.size() ? next.size() - m_marker.size() : 0);
        return false;
    }

private:
    std::string m_marker;
    std::string m_tail;
};

// What the stand-in cloud saw of one session.
struct SessionView {
    std::mutex lock;
    std::condition_variable changed;
    ActorRef session;
    int answer = 0;  // SshMsg case of the login answer
    bool channelCreated = false;
    int64_t bytes = 0;
    int64_t pieces = 0;
    MarkerScan scan;
    bool markerSeen = false;
    Clock::time_point markerAt;
};

// The agent's place: makes the SSH service on a dispatcher of its own,
// routes the cloud's messages to the registered session of their id, and
// counts what the sessions send to the cloud. Each result is released as
// soon as it is counted.
class CountingCloud : public Actor {
public:
    using Actor::receive;
    using Views = std::map<int32_t, std::shared_ptr<SessionView>>;

    CountingCloud(Views views, DispatcherPtr service) : m_views(std::move(views)), m_service(std::move(service)) {}

    void preStart() override { actorOf(ActorProps::sshService(), "SshService", m_service); }

    void receive(std::shared_ptr<Message const> const& message) override {
        const AgentMsg& v1 = message->v1();
        if (v1.has_internal()) {
            if (v1.internal().has_agent() && v1.internal().agent().op() == AgentProtobuf::ADD_ENDPOINT) {
                const int32_t id = v1.internal().agent().session();
                m_routes[id] = sender();
                if (auto view = find(id)) {
                    std::lock_guard<std::mutex> guard(view->lock);
                    view->session = sender();
                    view->changed.notify_all();
                }
                return;
            }
            Actor::receive(message);
            return;
        }
        if (!sender()) {
            auto it = m_routes.find(message->id);
            if (it != m_routes.end()) tell(it->second, message, self());
            return;
        }
        auto view = find(message->id);
        if (!view) return;
        const SshMsg& ssh = v1.ssh();
        std::lock_guard<std::mutex> guard(view->lock);
        switch (ssh.msg_case()) {
            case SshMsg::kSupported:
            case SshMsg::kNotAuthorized:
            case SshMsg::kNotSupported:
                view->answer = ssh.msg_case();
                break;
            case SshMsg::kChannelMessage: {
                const SshMsg& inner = ssh.channel_message().msg();
                if (inner.has_channel_created()) view->channelCreated = true;
                if (inner.has_result()) {
                    const std::string& piece = inner.result();
                    view->bytes += static_cast<int64_t>(piece.size());
                    ++view->pieces;
                    if (!view->markerSeen && view->scan.feed(piece.data(), piece.size())) {
                        view->markerSeen = true;
                        view->markerAt = Clock::now();
                    }
                }
                if (inner.has_channel_failed_with_reason()) {
                    std::fprintf(stderr, "channel failed: %s\n", inner.channel_failed_with_reason().c_str());
                }
                break;
            }
            default:
                return;
        }
        view->changed.notify_all();
    }

private:
    std::shared_ptr<SessionView> find(int32_t id) const {
        auto it = m_views.find(id);
        return it == m_views.end() ? nullptr : it->second;
    }

    Views m_views;
    DispatcherPtr m_service;
    std::map<int32_t, ActorRef> m_routes;
};

InetAddr loopback(int port) {
    InetAddr address;
    address.set_addr(std::string{'\x7f', '\0', '\0', '\x01'});
    address.set_port(port);
    return address;
}

std::shared_ptr<Message> cloudSsh(int32_t id, const std::function<void(SshMsg&)>& fill) {
    auto message = newMessage(id);
    message->ctx.mutable_gate_session()->set_id(id);
    fill(*message->protocol.mutable_v1()->mutable_ssh());
    return message;
}

std::shared_ptr<Message> typed(int32_t id, const std::string& text) {
    return cloudSsh(id, [&](SshMsg& ssh) {
        ssh.mutable_channel_message()->set_id(kChannel);
        ssh.mutable_channel_message()->mutable_msg()->set_execute_command(text);
    });
}

template <class Pred>
bool waitView(SessionView& view, Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> guard(view.lock);
    return view.changed.wait_for(guard, limit, [&] { return pred(view); });
}

// One logged-in session of ours with an open shell channel.
class OurShell {
public:
    OurShell(ActorRef cloud, std::shared_ptr<SessionView> view, int32_t id) : m_cloud(std::move(cloud)), m_view(std::move(view)), m_id(id) {}

    bool open(const terminaltest::SshdPeer& sshd) {
        auto create = newMessage(-6);
        create->protocol.mutable_v1()->mutable_gate()->set_create_session(m_id);
        m_cloud->tell(ActorRef(), create);
        if (!waitView(*m_view, [](SessionView& v) { return static_cast<bool>(v.session); })) {
            std::fprintf(stderr, "session %d not registered\n", m_id);
            return false;
        }
        m_cloud->tell(ActorRef(), cloudSsh(m_id, [&](SshMsg& ssh) {
                          SshTargetList* list = ssh.mutable_create_session();
                          list->set_backoff(0);
                          SshTarget* target = list->add_targets();
                          *target->mutable_address() = loopback(sshd.port());
                          target->mutable_credentials()->set_username(sshd.user());
                          target->mutable_credentials()->set_password(sshd.password());
                      }));
        if (!waitView(*m_view, [](SessionView& v) { return v.answer != 0; }) || m_view->answer != SshMsg::kSupported) {
            std::fprintf(stderr, "session %d: login answer %d\n", m_id, m_view->answer);
            return false;
        }
        m_cloud->tell(ActorRef(), cloudSsh(m_id, [](SshMsg& ssh) {
                          ssh.mutable_channel_message()->set_id(kChannel);
                          ssh.mutable_channel_message()->mutable_msg()->mutable_create_channel();
                      }));
        if (!waitView(*m_view, [](SessionView& v) { return v.channelCreated; })) return false;
        return run("echo READY-$((40+2))\n", "READY-42") > 0;
    }

    // Types `line` and waits for `marker`; seconds from typing to the
    // marker's arrival, 0 when it never came.
    double run(const std::string& line, const std::string& marker, int64_t* bytes = nullptr, int64_t* pieces = nullptr) {
        {
            std::lock_guard<std::mutex> guard(m_view->lock);
            m_view->scan = MarkerScan(marker);
            m_view->markerSeen = false;
            m_view->bytes = 0;
            m_view->pieces = 0;
        }
        const auto start = Clock::now();
        m_cloud->tell(ActorRef(), typed(m_id, line));
        if (!waitView(*m_view, [](SessionView& v) { return v.markerSeen; }, std::chrono::seconds(300))) return 0;
        std::lock_guard<std::mutex> guard(m_view->lock);
        if (bytes) *bytes = m_view->bytes;
        if (pieces) *pieces = m_view->pieces;
        return std::chrono::duration<double>(m_view->markerAt - start).count();
    }

private:
    ActorRef m_cloud;
    std::shared_ptr<SessionView> m_view;
    int32_t m_id;
};

// OpenSSH's client with a pty shell, typed into through a pipe.
class OpensshShell {
public:
    ~OpensshShell() {
        stopProgram(m_pid);
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
    }

    bool open(const terminaltest::SshdPeer& sshd) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        ProgramStreams streams;
        streams.inFd = in[0];
        streams.outFd = out[1];
        const std::string key = sshd.dir() + "/user_ed25519";
        const std::string port = std::to_string(sshd.port());
        const std::string login = sshd.user() + "@127.0.0.1";
        m_pid = spawnProgram({"ssh", "-F", "/dev/null", "-tt", "-c", kCipher, "-m", kMac, "-i", key,
                              "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                              "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "EscapeChar=none",
                              "-o", "Compression=no", "-p", port, login},
                             streams);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (m_pid < 0) return false;
        return run("echo READY-$((40+2))\n", "READY-42") > 0;
    }

    double run(const std::string& line, const std::string& marker, int64_t* bytes = nullptr, int64_t* pieces = nullptr) {
        MarkerScan scan(marker);
        int64_t reads = 0;
        static std::vector<char> buffer(65536);
        int64_t total = 0;
        const auto start = Clock::now();
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
        for (;;) {
            pollfd entry{m_out, POLLIN, 0};
            if (::poll(&entry, 1, 300000) <= 0) return 0;
            const ssize_t n = ::read(m_out, buffer.data(), buffer.size());
            if (n <= 0) return 0;
            total += n;
            ++reads;
            if (scan.feed(buffer.data(), static_cast<size_t>(n))) break;
        }
        const auto end = Clock::now();
        if (bytes) *bytes = total;
        if (pieces) *pieces = reads;
        return std::chrono::duration<double>(end - start).count();
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// User + system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 (utime, stime), counted from the state at 3.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string loadNow() {
    char text[64] = {0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) text[0] = 0;
        std::fclose(f);
    }
    std::string load(text);
    return load.substr(0, load.find(' '));
}

// A text file of `megabytes` MB in lines of 99 characters.
std::string writeTextFile(const std::string& dir, int megabytes) {
    const std::string path = dir + "/bulk.txt";
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('!' + (i * 7) % 90);
    line += '\n';
    std::ofstream out(path, std::ios::binary);
    const size_t target = static_cast<size_t>(megabytes) * 1000 * 1000;
    for (size_t written = 0; written < target; written += line.size()) out << line;
    out.close();
    ::chmod(path.c_str(), 0644);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : fullOrSmoke(50, 2);
    const int keystrokes = argc > 3 ? std::max(1, std::atoi(argv[3])) : fullOrSmoke(20, 5);
    std::signal(SIGPIPE, SIG_IGN);

    terminaltest::SshdOptions options;
    options.logLevel = "INFO";
    terminaltest::SshdPeer sshd(options);
    const std::string file = writeTextFile(sshd.dir(), megabytes);

    SessionBenchSystem system;
    system.set("SshService.known-hosts-file", "");
    system.set("install-dir", "");
    system.set("SshService.next-session-delay", "0");
    system.set("SshService.cipher-methods", kCipher);
    system.set("SshService.hmac-methods", kMac);
    initNetworkSecurity();
    registerTerminalProps();
    SshHostKeys::forgetInMemory();
    system.start();

    const std::vector<int> windows{1, 4, 8};
    CountingCloud::Views views;
    for (int window : windows) views[window] = std::make_shared<SessionView>();
    // The SSH service registers itself under -6 when it starts.
    views[-6] = std::make_shared<SessionView>();
    DispatcherPtr service = makeDispatcher(4, "service");
    ActorRef cloud = Actor::actorOf(Props([views, service]() -> Actor* { return new CountingCloud(views, service); }),
                                    rootActor(), "MainAgent_bench", defaultDispatcher());

    if (!waitView(*views[-6], [](SessionView& v) { return static_cast<bool>(v.session); })) {
        std::fprintf(stderr, "the SSH service did not start\n");
        return 1;
    }
    // The window is read when a session starts: one session per window.
    std::map<int, std::unique_ptr<OurShell>> ours;
    for (int window : windows) {
        system.set("SshService.window-size", std::to_string(window));
        ours[window] = std::make_unique<OurShell>(cloud, views[window], window);
        if (!ours[window]->open(sshd)) {
            std::fprintf(stderr, "our session with window %d did not open\n", window);
            return 1;
        }
    }
    OpensshShell openssh;
    if (!openssh.open(sshd)) {
        std::fprintf(stderr, "OpenSSH's client did not open a shell\n");
        return 1;
    }

    std::printf("sshd on 127.0.0.1:%d, %s / %s, %d MB file, %d rounds, load at start %s\n", sshd.port(), kCipher, kMac,
                megabytes, rounds, loadNow().c_str());
    const std::string bulkLine = "cat " + file + "; echo BULK-$((40+2))\n";
    const double megabytesSent = static_cast<double>(megabytes);
    std::map<int, std::vector<double>> rates;  // window -> MB/s; 0 = OpenSSH
    std::map<int, std::vector<double>> cpu;    // CPU seconds per transfer: our process / the ssh client
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> order{0, 1, 4, 8};
        std::rotate(order.begin(), order.begin() + (round % order.size()), order.end());
        std::string line = "round " + std::to_string(round + 1) + " (load " + loadNow() + "):";
        for (int side : order) {
            int64_t bytes = 0;
            int64_t pieces = 0;
            const pid_t measured = side == 0 ? openssh.pid() : ::getpid();
            const double cpuBefore = cpuSeconds(measured);
            const double s = side == 0 ? openssh.run(bulkLine, "BULK-42", &bytes, &pieces)
                                       : ours[side]->run(bulkLine, "BULK-42", &bytes, &pieces);
            cpu[side].push_back(cpuSeconds(measured) - cpuBefore);
            if (s <= 0) {
                std::fprintf(stderr, "bulk run on side %d failed\n", side);
                return 1;
            }
            rates[side].push_back(megabytesSent / s);
            char part[160];
            std::snprintf(part, sizeof part, " %s %.1f MB/s (%lld B, %lld pieces, %.2f CPU s)",
                          side == 0 ? "openssh" : ("w" + std::to_string(side)).c_str(), megabytesSent / s,
                          static_cast<long long>(bytes), static_cast<long long>(pieces), cpu[side].back());
            line += part;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    const double peer = median(rates[0]);
    std::printf("bulk medians: openssh %.1f MB/s, client CPU %.2f s", peer, median(cpu[0]));
    for (int window : windows) {
        std::printf("; window %d %.1f MB/s (%.2fx), process CPU %.2f s", window, median(rates[window]),
                    median(rates[window]) / peer, median(cpu[window]));
    }
    std::printf("  [load %s]\n", loadNow().c_str());

    // Keystrokes: the byte echoed by the terminal while `cat` reads it.
    OurShell& keyed = *ours[1];
    keyed.run("cat > /dev/null\n", "cat > /dev/null\r\n");
    openssh.run("cat > /dev/null\n", "cat > /dev/null\r\n");
    std::vector<double> ourTimes, peerTimes;
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool mine = (side + round) % 2 == 0;
            for (int i = 0; i < keystrokes; ++i) {
                const double s = mine ? keyed.run("x", "x") : openssh.run("x", "x");
                if (s <= 0) {
                    std::fprintf(stderr, "keystroke failed\n");
                    return 1;
                }
                (mine ? ourTimes : peerTimes).push_back(s * 1000);
            }
            // Keeps the terminal's line short.
            if (mine) {
                keyed.run("\n", "\n");
            } else {
                openssh.run("\n", "\n");
            }
        }
    }
    auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    std::printf("keystroke echo medians: ours %.3f ms (p90 %.3f), openssh %.3f ms (p90 %.3f); ratio %.2f  [load %s]\n",
                median(ourTimes), percentile(ourTimes, 0.9), median(peerTimes), percentile(peerTimes, 0.9),
                median(ourTimes) / median(peerTimes), loadNow().c_str());
    keyed.run("\x04", "$");
    cloud.reset();
    return 0;
}
