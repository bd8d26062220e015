#include "cloudsim/lib/GateScript.h"

#include "cloudsim/lib/CloudLinkFrames.h"

namespace cloudsim {

MessagePtr cloudGate(const std::function<void(GateMsg&)>& fill) { return gateRecord(fill); }

MessagePtr cloudRecord(int32_t id, const std::function<void(AgentMsg&)>& fill) {
    auto message = newMessage(id);
    message->ctx.mutable_gate_session()->set_id(id);
    fill(*message->protocol.mutable_v1());
    return message;
}

MessagePtr sessionClosedRecord(int32_t session) {
    return cloudGate([session](GateMsg& gate) { gate.set_session_closed(session); });
}

MessagePtr childAgentRecord(bool launch, const std::string& domain, const std::string& parent,
                            const std::string& secret, const std::string& parentUuid) {
    return cloudGate([&](GateMsg& gate) {
        MspChildInfo* child = launch ? gate.mutable_launch_child_agent() : gate.mutable_shutdown_child_agent();
        child->set_domain(domain);
        child->set_parent(parent);
        child->set_secret(secret);
        child->set_parent_uuid(parentUuid);
    });
}

MessagePtr commandRecord(int64_t id, const std::string& command) {
    return cloudGate([&](GateMsg& gate) {
        gate.mutable_cmd()->set_id(id);
        gate.mutable_cmd()->set_command(command);
        gate.mutable_cmd()->set_shell_type(Cmd::UNIX);
    });
}

} // namespace cloudsim
