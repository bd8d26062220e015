// The shell's service requests: HTTP, ICMP ping, discovery scan, TCP port
// probes, the SMB probe and a command over SSH. Each sends the request the
// cloud would send to a service actor the shell creates as its own child,
// and prints the answer.

#include <arpa/inet.h>

#include "agentlib/actor/SystemMessage.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/shell/PingActor.h"
#include "agentlib/shell/Shell.h"
#include "agentlib/shell/ShellHttpText.h"
#include "agentlib/shell/ShellText.h"

namespace {

constexpr int kSmbHostMask = 32;
constexpr int64_t kSshConversationMs = 5000;

NmapMsg* nmapOf(const std::shared_ptr<Message>& message) { return message->protocol.mutable_v1()->mutable_nmap(); }

bool isEndNotice(const MessagePtr& message) { return message->id == Message::kSystemId; }

}  // namespace

std::shared_ptr<Message> Shell::requestMessage() {
    auto message = newMessage(1);
    message->ctx.mutable_gate_session()->set_id(1);
    return message;
}

bool Shell::parseAddress(const std::string& text, InetAddr& out) {
    const std::size_t colon = text.rfind(':');
    const std::string host = text.substr(0, colon);
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        logPlain("invalid IP address");
        return false;
    }
    out.set_addr(std::string(reinterpret_cast<const char*>(&address), 4));
    if (colon == std::string::npos) return true;
    int port = 0;
    if (!readWholeNumber(text.substr(colon + 1), port)) {
        logPlain("invalid port");
        return false;
    }
    if (port <= 0) {
        logPlain("port must be > 0");
        return false;
    }
    if (port > 65535) {
        logPlain("port must be <= 65535");
        return false;
    }
    out.set_port(port);
    return true;
}

void Shell::ensurePingWorker() {
    if (!m_pingWorker) m_pingWorker = actorOf(ActorProps::nmapPingWorker(), "NmapPingWorker");
}

void Shell::ensureScanActors() {
    if (m_nmapSession) return;
    ensurePingWorker();
    m_scanManager = actorOf(ActorProps::nmapScanManager(m_pingWorker), "NmapScanManager");
    m_nmapSession = actorOf(ActorProps::nmapSession(self(), 1, m_pingWorker, nullptr, m_scanManager, nullptr),
                            "NmapSession");
}

bool Shell::scan(const ShellWords& words) {
    if (words.size() < 3) {
        logPlain("must specify an IP address and subnet mask");
        return false;
    }
    int mask = 0;
    if (!readWholeNumber(words[2], mask)) {
        logPlain("invalid subnet mask");
        return false;
    }
    if (mask <= 15) {
        logPlain("subnet mask must be <= 16");
        return false;
    }
    // A prefix longer than an IPv4 address has no hosts to scan.
    if (mask > 32) {
        logPlain("subnet mask must be <= 32");
        return false;
    }
    auto request = requestMessage();
    NmapScan* scan = nmapOf(request)->mutable_scan();
    if (!parseAddress(words[1], *scan->mutable_subnet())) return false;
    scan->mutable_subnet()->set_mask(mask);
    scan->set_original_mask_size(mask);
    scan->set_typ(SCAN_DISCOVERY);
    ensureScanActors();
    send(m_nmapSession, request);
    return true;
}

bool Shell::printScan(const MessagePtr& message) {
    const NmapMsg& nmap = message->v1().nmap();
    if (nmap.has_scan_failed()) {
        // A scan that failed is as complete as one that found hosts.
        logPlain("Scan failed for " + toString(nmap.scan_failed().subnet()));
        return false;
    }
    if (!nmap.has_result()) return true;
    logPlain("Scan result for " + toString(nmap.result().subnet()));
    for (const Host& host : nmap.result().hosts().hosts()) logPlain(toString(host.address()));
    return false;
}

bool Shell::portOpen(const ShellWords& words) {
    if (words.size() < 3) {
        logPlain("must specify an IP address and port");
        return false;
    }
    int port = 0;
    if (!readWholeNumber(words[2], port)) {
        logPlain("invalid port");
        return false;
    }
    if (port > 65535) {
        logPlain("port must be <= 65535");
        return false;
    }
    auto request = requestMessage();
    InetAddr* address = nmapOf(request)->mutable_port_open();
    if (!parseAddress(words[1], *address)) return false;
    address->set_port(port);
    ensureScanActors();
    send(m_nmapSession, request);
    return true;
}

bool Shell::printPortOpen(const MessagePtr& message) {
    const NmapMsg& nmap = message->v1().nmap();
    if (!nmap.has_port_result()) return true;
    const NmapPortResult& result = nmap.port_result();
    const std::string address = toString(result.address());
    if (!result.success()) {
        logPlain(address + " port check was unsuccessful");
    } else if (result.open()) {
        logPlain(address + " port is open");
    } else {
        logPlain(address + " port is not open");
    }
    return false;
}

bool Shell::portScan(const ShellWords& words) {
    if (words.size() < 3) {
        logPlain("must specify an IP address and at least one port");
        return false;
    }
    auto request = requestMessage();
    NmapPortScan* scan = nmapOf(request)->mutable_port_scan();
    if (!parseAddress(words[1], *scan->mutable_address())) return false;
    for (std::size_t i = 2; i < words.size(); ++i) {
        int port = 0;
        if (!readWholeNumber(words[i], port)) {
            logPlain("invalid port");
            return false;
        }
        if (port >= 65536) {
            logPlain("port must be <= 65535");
            return false;
        }
        scan->add_ports(port);
    }
    ensureScanActors();
    send(m_nmapSession, request);
    return true;
}

bool Shell::printPortScan(const MessagePtr& message) {
    const NmapMsg& nmap = message->v1().nmap();
    if (!nmap.has_port_scan_result()) return true;
    if (nmap.port_scan_result().ports_size() == 0) {
        logPlain("No ports found to be open");
        return false;
    }
    std::string line = "Open ports:";
    for (int32_t port : nmap.port_scan_result().ports()) line += " " + std::to_string(port);
    logPlain(line);
    return false;
}

bool Shell::ping(const ShellWords& words) {
    int count = 1;
    std::size_t next = 1;
    if (words.size() > 1 && words[1] == "-c") {
        if (words.size() < 3) {
            logPlain("must specify count for -c");
            return false;
        }
        if (!readWholeNumber(words[2], count)) {
            logPlain("invalid count for -c");
            return false;
        }
        next = 3;
    }
    if (words.size() <= next) {
        logPlain("must specify an IP address");
        return false;
    }
    auto request = requestMessage();
    NmapPingMultiple* multiple = nmapOf(request)->mutable_ping_multiple();
    for (std::size_t i = next; i < words.size(); ++i) {
        if (!parseAddress(words[i], *multiple->add_address())) return false;
    }
    ensureScanActors();
    m_pingActor = watch(actorOf(PingActor::props(request, m_pingWorker, count), "PingActor"));
    return true;
}

bool Shell::printPing(const MessagePtr& message) {
    // Only this ping's end completes it, not that of another child.
    if (message != Actor::TERMINATED || sender() != m_pingActor) return true;
    m_pingActor.reset();
    return false;
}

bool Shell::smbScan(const ShellWords& words) {
    if (words.size() < 2) {
        logPlain("must specify an IP address");
        return false;
    }
    auto request = requestMessage();
    NmapScan* scan = nmapOf(request)->mutable_scan();
    if (!parseAddress(words[1], *scan->mutable_subnet())) return false;
    // The discovery session runs the SMB probe for a single host and
    // answers with its result.
    scan->mutable_subnet()->set_mask(kSmbHostMask);
    scan->set_original_mask_size(kSmbHostMask);
    scan->set_typ(SCAN_WINDOWS_ID);
    ensureScanActors();
    m_smbPending = true;
    send(m_nmapSession, request);
    return true;
}

bool Shell::printHttp(const MessagePtr& message) {
    // End notices of earlier children and the discovery session's own
    // start-up messages are not the answer.
    if (isEndNotice(message)) return true;
    if (m_smbPending) {
        const AgentMsg& v1 = message->v1();
        if (v1.internal().has_agent() || v1.nmap().has_connected()) return true;
        m_smbPending = false;
    }
    const AgentMsg& v1 = message->v1();
    if (v1.has_http_exception()) {
        logPlain(httpExceptionText(m_httpUri, v1.http_exception()));
        commandFailed();
        return false;
    }
    if (v1.tcp_event().has_command_failed()) {
        logPlain(httpFailureText(m_httpUri, "could not connect", ""));
        commandFailed();
        return false;
    }
    if (v1.has_http_message() && v1.http_message().has_response()) {
        logPlain(httpResponseText(v1.http_message().response()));
        if (v1.http_message().response().status() >= 400) commandFailed();
        return false;
    }
    logPlain(debugString(message->protocol));
    return false;
}

// The request the cloud sends for one HTTP exchange, told to a fresh worker.
void Shell::sendHttpRequest(HttpRequest::Method method, const std::string& uri, const std::string* body) {
    m_smbPending = false;
    m_httpUri = uri;
    ActorRef worker = actorOf(ActorProps::httpWorker(), "HttpWorker");
    auto request = requestMessage();
    HttpCreateRequestSession* create =
        request->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
    create->set_create_for(2);
    create->set_use_proxy(false);
    HttpRequest* http = create->mutable_request();
    http->set_method(method);
    http->set_uri(uri);
    http->set_protocol(HTTP_1_1);
    if (body != nullptr) http->mutable_entity()->set_data(*body);
    StringStringPair* agent = http->add_headers();
    agent->set_key("User-Agent");
    agent->set_value("Kesto HTTP Monitor");
    send(worker, request);
}

bool Shell::http(const ShellWords& words) {
    if (words.size() < 2) {
        logPlain("must specify a url");
        return false;
    }
    sendHttpRequest(HttpRequest::METHOD_GET, words[1], nullptr);
    return true;
}

bool Shell::httpPost(const ShellWords& words) {
    if (words.size() < 3) {
        logPlain("must specify a url and postData");
        return false;
    }
    std::string body;
    for (std::size_t i = 2; i < words.size(); ++i) body += words[i] + " ";
    if (logLevel() > 5) log(6, body);
    sendHttpRequest(HttpRequest::METHOD_POST, words[1], &body);
    return true;
}

bool Shell::ssh(const ShellWords& words) {
    if (words.size() < 5) {
        logPlain("must specify an IP address, user, password, and command");
        return false;
    }
    auto request = requestMessage();
    SshTarget* target = request->protocol.mutable_v1()->mutable_ssh()->mutable_create_session()->add_targets();
    if (!parseAddress(words[1], *target->mutable_address())) return false;
    target->mutable_credentials()->set_username(words[2]);
    target->mutable_credentials()->set_password(words[3]);
    m_sshSession = actorOf(ActorProps::sshSession(self(), 1), "SshSession");
    m_sshSessionEnd.reset();
    send(m_sshSession, request);
    m_sshCommand.assign(words.begin() + 4, words.end());
    return true;
}

bool Shell::printSsh(const MessagePtr& message) {
    const AgentMsg& v1 = message->v1();
    const auto end = [this](const std::string& line) {
        tell(m_sshSession, Actor::POISON_PILL, self());
        m_sshSessionEnd.reset();
        logPlain(line);
        return false;
    };
    if (v1.gate().has_session_closed()) {
        // Only the end scheduled for this conversation ends it.
        if (!m_sshSessionEnd || message != m_sshSessionEnd) return true;
        return end("\n");
    }
    if (!v1.has_ssh()) return true;
    const SshMsg& ssh = v1.ssh();
    switch (ssh.msg_case()) {
        case SshMsg::kConnected:
            return true;
        case SshMsg::kSupported: {
            logPlain("ssh session established and authenticated");
            auto open = requestMessage();
            SshChannelMessage* channel = open->protocol.mutable_v1()->mutable_ssh()->mutable_channel_message();
            channel->set_id(1);
            channel->mutable_msg()->mutable_create_channel();
            send(m_sshSession, open);
            auto closed = newMessage(0);
            closed->protocol.mutable_v1()->mutable_gate()->set_session_closed(1);
            m_sshSessionEnd = closed;
            sendAfter(self(), closed, kSshConversationMs);
            return true;
        }
        case SshMsg::kNotAuthorized:
            return end("ssh session established but authentication failed");
        case SshMsg::kNotSupported:
            return end("could not establish ssh session");
        case SshMsg::kChannelMessage: {
            const SshMsg& inner = ssh.channel_message().msg();
            switch (inner.msg_case()) {
                case SshMsg::kChannelCreated: {
                    logPlain("ssh channel created");
                    std::string command;
                    for (const std::string& word : m_sshCommand) command += " " + word;
                    command += "\n";
                    auto execute = requestMessage();
                    SshChannelMessage* channel =
                        execute->protocol.mutable_v1()->mutable_ssh()->mutable_channel_message();
                    channel->set_id(1);
                    channel->mutable_msg()->set_execute_command(command);
                    send(m_sshSession, execute);
                    return true;
                }
                case SshMsg::kResult:
                    logPlain(inner.result());
                    return true;
                case SshMsg::kChannelFailed:
                    return end("channel creation failed");
                case SshMsg::kCloseChannel:
                    return end("channel closed");
                default:
                    return end("unexpected channel message: " + shortDebugString(message->protocol, 80));
            }
        }
        default:
            return end("unexpected ssh message: " + shortDebugString(message->protocol, 80));
    }
}
