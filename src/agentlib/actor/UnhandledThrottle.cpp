#include "agentlib/actor/UnhandledThrottle.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "agentlib/actor/Message.h"

namespace {

std::mutex g_seenKindsLock;
std::set<std::string>& seenKinds() {
    static auto* kinds = new std::set<std::string>();
    return *kinds;
}

// Appends the names of the set members of the first oneof, two levels deep.
void appendCases(std::string& kind, const google::protobuf::Message* payload) {
    for (int depth = 0; depth < 2 && payload; ++depth) {
        const google::protobuf::Descriptor* descriptor = payload->GetDescriptor();
        if (descriptor->oneof_decl_count() == 0) return;
        const google::protobuf::Reflection* reflection = payload->GetReflection();
        const google::protobuf::FieldDescriptor* field =
            reflection->GetOneofFieldDescriptor(*payload, descriptor->oneof_decl(0));
        if (!field) {
            kind += ".none";
            return;
        }
        kind += "." + field->name();
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return;
        payload = &reflection->GetMessage(*payload, field);
    }
}

}  // namespace

std::string UnhandledThrottle::kindOf(const Message& message) {
    std::string kind;
    switch (message.protocol.version_case()) {
        case agent::Protocol::kV1:
            kind = "v1";
            appendCases(kind, &message.protocol.v1());
            break;
        case agent::Protocol::kV2:
            kind = "v2";
            appendCases(kind, &message.protocol.v2());
            break;
        default:
            kind = "none";
            break;
    }
    return kind;
}

bool UnhandledThrottle::firstOfKind(const std::string& kind) {
    std::lock_guard<std::mutex> guard(g_seenKindsLock);
    return seenKinds().insert(kind).second;
}

void UnhandledThrottle::clear() {
    std::lock_guard<std::mutex> guard(g_seenKindsLock);
    seenKinds().clear();
}
