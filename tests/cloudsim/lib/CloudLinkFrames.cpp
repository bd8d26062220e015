#include "cloudsim/lib/CloudLinkFrames.h"

#include <functional>
#include <sstream>

#include "agentlib/codec/Codec.h"

namespace cloudsim {

bool decodeCloudFrame(const std::string& payload, CloudFrameRecord& out) {
    out.payload = payload;
    out.arrived = std::chrono::steady_clock::now();
    std::vector<MessagePtr> records;
    const int64_t used = readV1Frame(records, payload.data(), payload.size());
    if (used != static_cast<int64_t>(payload.size()) || records.empty()) return false;
    const AgentMsg& first = records.front()->v1();
    if (records.front()->id != 0 || !first.gate().has_premise_sequence()) return false;
    out.sequence = first.gate().premise_sequence().sequence();
    out.received = first.gate().premise_sequence().received();
    out.messages.assign(records.begin() + 1, records.end());
    out.decoded = true;
    return true;
}

void enterIntoLedger(CloudLinkLedger& ledger, const CloudFrameRecord& frame) {
    if (frame.sequence <= ledger.highestPremise) {
        ++ledger.duplicates;
        for (std::size_t i = ledger.associationStart; i < ledger.accepted.size(); ++i) {
            const CloudFrameRecord& accepted = ledger.accepted[i];
            if (accepted.sequence == frame.sequence && accepted.payload != frame.payload) ++ledger.changedReplays;
        }
        return;
    }
    if (frame.sequence != ledger.highestPremise + 1) ++ledger.gaps;
    ledger.highestPremise = frame.sequence;
    ledger.accepted.push_back(frame);
}

std::string encodeCloudRecords(const std::vector<MessagePtr>& messages) {
    std::string out;
    if (messages.empty()) return out;
    std::vector<MessagePtr> rest(messages.begin() + 1, messages.end());
    writeV1Frame(messages.front(), rest, out);
    return out;
}

MessagePtr gateRecord(const std::function<void(GateMsg&)>& fill) {
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    fill(*message->protocol.mutable_v1()->mutable_gate());
    return message;
}

std::string cloudSequenceBlock(int64_t sequence, int64_t received) {
    return encodeCloudRecords({gateRecord([&](GateMsg& gate) {
        gate.mutable_cloud_sequence()->set_sequence(sequence);
        gate.mutable_cloud_sequence()->set_received(received);
    })});
}

std::string associateBlock(int64_t id, int64_t sequence) {
    return encodeCloudRecords({gateRecord([&](GateMsg& gate) {
        gate.mutable_associate()->set_id(id);
        gate.mutable_associate()->set_sequence(sequence);
    })});
}

std::string newAgentIdBody(const std::string& agentId) {
    AgentMsg answer;
    answer.mutable_gate()->set_new_agent_id(agentId);
    return answer.SerializeAsString();
}

int64_t associationIdOf(const std::string& header) {
    std::istringstream in(header);
    int64_t id = 0;
    in >> id;
    return in ? id : 0;
}

} // namespace cloudsim
