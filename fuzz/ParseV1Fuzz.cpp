// The body of the agent-id response: one bare AgentMsg.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/codec/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    auto message = std::make_shared<Message>(7);
    if (!Message::parseV1(*message, stream)) {
        return 0;
    }
    fuzzCheck(message->id == 0 && message->ctx.gate_session().id() == 0);
    std::string frame;
    writeV1Frame(message, std::vector<MessagePtr>{}, frame);
    std::vector<MessagePtr> again;
    fuzzCheck(readV1Frame(again, frame.data(), frame.size()) == static_cast<int64_t>(frame.size()));
    return 0;
}
