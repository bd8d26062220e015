#include "cloudsim/lib/AgentControlService.h"

#include <deque>

#include "agent/v2/agent.pb.h"
#include "agentlib/codec/Codec.h"

namespace cloudsim {

namespace {

const std::string kControlPrefix = "/agentcontrol/controlsocket/";
const std::string kLoadConnection = "load";

std::string echoText(std::size_t n) { return "e" + std::to_string(n); }

} // namespace

bool isAgentControlPath(const std::string& path) { return path.compare(0, kControlPrefix.size(), kControlPrefix) == 0; }

std::string echoRequestFrame(const std::vector<std::pair<std::string, std::string>>& routingAndEcho) {
    std::deque<agent::v2::RoutedAgentMsg> queue;
    for (const auto& [requestId, echo] : routingAndEcho) {
        agent::v2::RoutedAgentMsg& routed = queue.emplace_back();
        routed.mutable_routing()->set_conn_id(kLoadConnection);
        routed.mutable_routing()->set_request_id(requestId);
        routed.mutable_agent()->mutable_control()->mutable_echo_request()->set_echo(echo);
    }
    std::string frame;
    writeV2Frames(queue, frame);
    return frame;
}

std::vector<std::string> topUpEchoLoad(EchoLoad& load) {
    std::vector<std::string> frames;
    std::vector<std::pair<std::string, std::string>> batch;
    while (load.sent < load.total && load.sent - load.answered < load.inFlight) {
        batch.emplace_back(std::to_string(load.sent), echoText(load.sent));
        ++load.sent;
        if (batch.size() >= load.perFrame) {
            frames.push_back(echoRequestFrame(batch));
            batch.clear();
        }
    }
    if (!batch.empty()) frames.push_back(echoRequestFrame(batch));
    return frames;
}

bool takeAgentControlFrame(CloudSimState& state, std::size_t index, const std::string& payload,
                           const std::function<void(const std::string&)>& send) {
    std::vector<MessagePtr> messages;
    const bool complete = readV2Frames(payload, messages);
    if (messages.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    std::deque<agent::v2::RoutedAgentMsg> pongs;
    std::vector<ChannelEvent> pings;
    std::vector<std::string> more;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        AgentControlLedger& ledger = state.agentControl;
        const std::size_t frame = ledger.frames++;
        if (!complete) ++ledger.badFrames;
        EchoLoad& load = ledger.load;
        for (const MessagePtr& message : messages) {
            const agent::v2::AgentMsg& agent = message->protocol.v2();
            if (agent.control().has_ping()) {
                ++ledger.pings;
                ChannelEvent& ping = pings.emplace_back();
                ping.kind = ChannelEvent::Kind::ControlPing;
                ping.connection = index;
                ping.sequence = agent.control().ping().sequence();
                ping.answered = ledger.answerPings;
                if (ledger.answerPings) {
                    agent::v2::RoutedAgentMsg& pong = pongs.emplace_back();
                    *pong.mutable_routing() = message->ctx.routing();
                    pong.mutable_agent()->mutable_control()->mutable_pong()->set_sequence(
                        agent.control().ping().sequence());
                }
            }
            const agent::v2::RoutingInfo& routing = message->ctx.routing();
            if (agent.control().has_echo_response() && routing.conn_id() == kLoadConnection && load.total > 0 &&
                load.connection == index) {
                ++load.answered;
                if (agent.control().echo_response().echo() != echoText(std::stoul("0" + routing.request_id()))) {
                    ++load.wrong;
                }
                if (load.done()) load.finished = now;
            } else if (ledger.record) {
                ledger.received.push_back({index, frame, message, now});
            }
        }
        more = topUpEchoLoad(load);
    }
    state.changed.notify_all();
    if (!pongs.empty()) {
        std::string frame;
        writeV2Frames(pongs, frame);
        send(frame);
    }
    for (const std::string& frame : more) send(frame);
    for (const ChannelEvent& ping : pings) state.tell(ping);
    return true;
}

} // namespace cloudsim
