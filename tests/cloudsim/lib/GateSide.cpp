#include "cloudsim/lib/GateSide.h"

#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/GateScript.h"

namespace cloudsim {

namespace {

// Under the state's lock: the collector numbers its frames from 0 again.
void startAssociation(CloudLinkLedger& ledger) {
    ledger.highestPremise = -1;
    ledger.cloudSequence = -1;
    ledger.lastConfirmed = -1;
    ledger.associationStart = ledger.accepted.size();
    ++ledger.associations;
}

std::string pongBlock(const GatePingPong& ping, int32_t sequence, int64_t session) {
    return encodeCloudRecords({cloudGate([&](GateMsg& gate) {
        GatePingPong* pong = gate.mutable_pong();
        pong->set_sequence(sequence);
        pong->set_attempt(ping.attempt());
        pong->set_session(session);
    })});
}

} // namespace

std::vector<std::string> gateOpening(CloudSimState& state, std::size_t index, int64_t headerAssociation) {
    GateOpening opening = GateOpening::None;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        GateScript& gate = state.script.gate;
        if (!gate.enabled) return {};
        if (!gate.openings.empty()) {
            opening = gate.openings.front();
            gate.openings.pop_front();
        } else {
            opening = gate.opening;
        }
    }
    return openingBlocks(state, index, opening, headerAssociation);
}

std::vector<std::string> openingBlocks(CloudSimState& state, std::size_t index, GateOpening opening,
                                       int64_t headerAssociation) {
    std::vector<std::string> blocks;
    bool approve = false;
    bool disapprove = false;
    int64_t tryLater = 0;
    int64_t lastConfirmed = -1;
    const int64_t fresh = 7000 + static_cast<int64_t>(index);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        const GateScript& gate = state.script.gate;
        approve = gate.approve;
        disapprove = gate.disapprove;
        tryLater = gate.tryLaterMs;
        lastConfirmed = state.ledger.lastConfirmed;
        if (opening == GateOpening::Continue || opening == GateOpening::NewAssociation) {
            startAssociation(state.ledger);
        }
        state.records[index].gateOpening = static_cast<int>(opening);
    }
    state.changed.notify_all();
    switch (opening) {
    case GateOpening::None:
        return blocks;
    case GateOpening::Continue:
        blocks.push_back(encodeCloudRecords({cloudGate([](GateMsg& gate) { gate.mutable_continue_(); })}));
        break;
    case GateOpening::Resume:
        blocks.push_back(associateBlock(headerAssociation, lastConfirmed));
        break;
    case GateOpening::NewAssociation:
        blocks.push_back(associateBlock(fresh, -1));
        break;
    case GateOpening::TryLater:
        blocks.push_back(encodeCloudRecords(
            {cloudGate([tryLater](GateMsg& gate) { gate.mutable_try_later()->set_delayinmillis(tryLater); })}));
        return blocks;
    case GateOpening::GetNewAgentId:
        blocks.push_back(encodeCloudRecords({cloudGate([](GateMsg& gate) { gate.mutable_get_new_agent_id(); })}));
        return blocks;
    }
    if (approve) {
        blocks.push_back(encodeCloudRecords({cloudGate([](GateMsg& gate) { gate.mutable_agent_is_approved(); })}));
    } else if (disapprove) {
        blocks.push_back(encodeCloudRecords({cloudGate([](GateMsg& gate) { gate.mutable_agent_is_not_approved(); })}));
    }
    return blocks;
}

std::vector<std::string> gateAnswers(const GateScript& gate, const CloudFrameRecord& frame) {
    std::vector<std::string> blocks;
    if (!gate.enabled) return blocks;
    for (const MessagePtr& message : frame.messages) {
        if (message->id != 0 || !message->v1().gate().has_ping()) continue;
        const GatePingPong& ping = message->v1().gate().ping();
        switch (gate.pongs) {
        case PongMode::Answer:
            blocks.push_back(pongBlock(ping, ping.sequence(), ping.session()));
            break;
        case PongMode::Ignore:
            break;
        case PongMode::WrongSession:
            blocks.push_back(pongBlock(ping, ping.sequence(), ping.session() + 1));
            break;
        case PongMode::Repeat:
            blocks.push_back(pongBlock(ping, ping.sequence(), ping.session()));
            blocks.push_back(pongBlock(ping, ping.sequence(), ping.session()));
            break;
        case PongMode::OutOfBounds:
            blocks.push_back(pongBlock(ping, ping.sequence() + 2, ping.session()));
            break;
        }
    }
    return blocks;
}

} // namespace cloudsim
