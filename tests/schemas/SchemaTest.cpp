#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/protocol.pb.h"
#include "agent/v1/agent.pb.h"
#include "agent/v2/agent.pb.h"
#include "agent/v2/routing.pb.h"
#include "agent-control/type/v1/agent_control_type.pb.h"
#include "credentials/v1/credentials.pb.h"
#include "syslog/v1/forwarder/forwarder.pb.h"
#include "vantor/common/v1/s3_blob.pb.h"

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using ProtoMessage = google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

void collectFiles(const FileDescriptor* file, std::set<const FileDescriptor*>& files) {
    if (files.insert(file).second) {
        for (int i = 0; i < file->dependency_count(); ++i) {
            collectFiles(file->dependency(i), files);
        }
    }
}

void collectMessages(const Descriptor* descriptor, std::vector<const Descriptor*>& out) {
    if (!descriptor->options().map_entry()) {
        out.push_back(descriptor);
    }
    for (int i = 0; i < descriptor->nested_type_count(); ++i) {
        collectMessages(descriptor->nested_type(i), out);
    }
}

std::vector<const Descriptor*> allMessageTypes() {
    std::set<const FileDescriptor*> files;
    collectFiles(agent::Protocol::descriptor()->file(), files);
    std::vector<const Descriptor*> messages;
    for (const auto* file : files) {
        if (file->package() == "google.protobuf") {
            continue;
        }
        for (int i = 0; i < file->message_type_count(); ++i) {
            collectMessages(file->message_type(i), messages);
        }
    }
    return messages;
}

// Sets every field to a non-default value (one element per repeated field,
// the last member of each oneof), nested messages down to `depth`.
void fill(ProtoMessage& message, int depth) {
    const Reflection* reflection = message.GetReflection();
    const Descriptor* descriptor = message.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        const bool repeated = field->is_repeated();
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            repeated ? reflection->AddInt32(&message, field, -7) : reflection->SetInt32(&message, field, -7);
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            repeated ? reflection->AddInt64(&message, field, -70000000000) : reflection->SetInt64(&message, field, 9);
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            repeated ? reflection->AddUInt32(&message, field, 7) : reflection->SetUInt32(&message, field, 7);
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            repeated ? reflection->AddUInt64(&message, field, 7) : reflection->SetUInt64(&message, field, 7);
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            repeated ? reflection->AddDouble(&message, field, 1.5) : reflection->SetDouble(&message, field, 1.5);
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            repeated ? reflection->AddFloat(&message, field, 1.5f) : reflection->SetFloat(&message, field, 1.5f);
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            repeated ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
            break;
        case FieldDescriptor::CPPTYPE_ENUM: {
            const auto* value = field->enum_type()->value(field->enum_type()->value_count() - 1);
            repeated ? reflection->AddEnum(&message, field, value) : reflection->SetEnum(&message, field, value);
            break;
        }
        case FieldDescriptor::CPPTYPE_STRING:
            repeated ? reflection->AddString(&message, field, "text") : reflection->SetString(&message, field, "text");
            break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
            if (depth > 0) {
                ProtoMessage* sub = repeated ? reflection->AddMessage(&message, field)
                                        : reflection->MutableMessage(&message, field);
                fill(*sub, depth - 1);
            }
            break;
        }
    }
}

} // namespace

TEST(Schemas, EverySchemaFileIsLinkedIn) {
    std::set<const FileDescriptor*> files;
    collectFiles(agent::Protocol::descriptor()->file(), files);
    std::set<std::string> names;
    for (const auto* file : files) {
        names.insert(file->name());
    }
    for (const char* expected :
         {"agent/protocol.proto", "agent/v1/common.proto", "agent/v1/agent.proto", "agent/v1/internal.proto",
          "agent/auth/v1/auth.proto", "agent/v1/snmp.proto", "agent/v1/nmap.proto", "agent/v1/tcp.proto",
          "agent/v1/udp.proto", "agent/v1/http.proto", "agent/v1/ssh.proto", "agent/v1/ftp.proto",
          "agent/v1/flowdex.proto", "agent/v1/flow_raw.proto", "agent/v1/ravlin.proto", "agent/v1/health.proto",
          "agent/v2/agent.proto", "agent/v2/control.proto", "agent/v2/json.proto", "agent/v2/metrics.proto",
          "agent/v2/routing.proto", "agent/v2/canary.proto", "agent/v2/snmp.proto", "agent/v2/http.proto",
          "agent-control/type/v1/agent_control_type.proto", "credentials/v1/credentials.proto",
          "vantor/common/v1/s3_blob.proto", "syslog/v1/forwarder/forwarder.proto",
          "syslog/v1/forwarder/log_raw.proto", "syslog/v1/forwarder/device_statistics.proto",
          "syslog/v1/forwarder/event.proto", "syslog/v1/forwarder/device_unknown.proto"}) {
        EXPECT_TRUE(names.count(expected)) << expected;
    }
}

TEST(Schemas, EveryMessageTypeRoundTrips) {
    auto types = allMessageTypes();
    EXPECT_GT(types.size(), 200u);
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    for (const Descriptor* descriptor : types) {
        std::unique_ptr<ProtoMessage> original(factory->GetPrototype(descriptor)->New());
        fill(*original, 3);
        std::string bytes;
        ASSERT_TRUE(original->SerializePartialToString(&bytes)) << descriptor->full_name();
        std::unique_ptr<ProtoMessage> parsed(original->New());
        ASSERT_TRUE(parsed->ParsePartialFromString(bytes)) << descriptor->full_name();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*original, *parsed)) << descriptor->full_name();
        EXPECT_EQ(parsed->SerializePartialAsString(), bytes) << descriptor->full_name();
    }
}

TEST(Schemas, FieldNumbersOfTheEnvelopes) {
    EXPECT_EQ(AgentMsg::descriptor()->FindFieldByNumber(17)->name(), "internal");
    EXPECT_EQ(AgentMsg::descriptor()->FindFieldByNumber(23)->name(), "ravlin");
    EXPECT_EQ(InternalMsg::descriptor()->FindFieldByNumber(26)->name(), "forwarder_message");
    EXPECT_EQ(InternalMsg::descriptor()->FindFieldByNumber(4), nullptr);
    EXPECT_EQ(InternalMsg::descriptor()->FindFieldByNumber(25), nullptr);
    EXPECT_EQ(agent::v2::AgentMsg::descriptor()->FindFieldByNumber(26)->name(), "snmp");
    EXPECT_EQ(GateMsg::descriptor()->FindFieldByNumber(3)->name(), "continue");
    EXPECT_TRUE(GateMsg::descriptor()->FindFieldByNumber(15)->options().deprecated());
}

TEST(Schemas, TwoCasesOnTheWireParseToTheLastOne) {
    AgentMsg gate;
    gate.mutable_gate()->set_session_closed(1);
    AgentMsg ping;
    ping.mutable_ping()->set_typ(PingMsg::PING);
    AgentMsg parsed;
    ASSERT_TRUE(parsed.ParseFromString(gate.SerializeAsString() + ping.SerializeAsString()));
    EXPECT_EQ(parsed.msg_case(), AgentMsg::kPing);
}

TEST(Schemas, UnknownFieldSurvivesARoundTrip) {
    std::string unknown("\xC0\x0C\x05", 3); // field 200, varint 5
    AgentMsg parsed;
    ASSERT_TRUE(parsed.ParseFromString(unknown));
    EXPECT_EQ(parsed.msg_case(), AgentMsg::MSG_NOT_SET);
    EXPECT_EQ(parsed.SerializeAsString(), unknown);

    agent::v2::AgentMsg v2;
    ASSERT_TRUE(v2.ParseFromString(unknown));
    agent::v2::AgentMsg copy(v2);
    EXPECT_EQ(copy.SerializeAsString(), unknown);
}

TEST(Schemas, RequiredFieldsAndClosedEnumsOfV1FailTheParse) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // PingMsg without typ; Cmd with shell_type 5; GateIPs entry without mac.
    Cmd cmd;
    cmd.set_id(1);
    cmd.set_command("dir");
    cmd.set_shell_type(Cmd::WIN);
    std::string cmdBytes = cmd.SerializeAsString();
    cmdBytes.back() = 5;
    AgentMsg gateIps;
    auto* ip = gateIps.mutable_gate()->mutable_ips()->add_gateip();
    ip->mutable_ip_address()->set_addr("10.0.0.1");
    ip->set_name("eth0");
    ip->set_localsubnet(24);
    for (const Case& c : {Case{"ping without typ", std::string("\x7A\x00", 2)},
                          Case{"shell_type 5", "\x0A" + std::string(1, static_cast<char>(cmdBytes.size() + 3)) +
                                                   "\xB2\x01" + std::string(1, static_cast<char>(cmdBytes.size())) +
                                                   cmdBytes},
                          Case{"gate ip without mac", gateIps.SerializePartialAsString()}}) {
        AgentMsg parsed;
        EXPECT_FALSE(parsed.ParseFromString(c.bytes)) << c.name;
    }
    cmdBytes.back() = 2;
    Cmd parsedCmd;
    EXPECT_TRUE(parsedCmd.ParseFromString(cmdBytes));
}

TEST(Schemas, OpenEnumOfProto3KeepsUnlistedNumbers) {
    agent::auth::v1::AuthRFC6287Result result;
    ASSERT_TRUE(result.ParseFromString(std::string("\x08\x09", 2)));
    EXPECT_EQ(static_cast<int>(result.result()), 9);
    EXPECT_EQ(result.SerializeAsString(), std::string("\x08\x09", 2));
}

TEST(Schemas, NegativeGateSessionIdIsATenByteVarint) {
    agent::v2::CloudGateSession session;
    session.set_id(-1001);
    EXPECT_EQ(session.SerializeAsString().size(), 11u);
}

TEST(Schemas, EmptyRoutingInARoutedMessageIsStillWritten) {
    agent::v2::RoutedAgentMsg routed;
    routed.mutable_routing();
    routed.mutable_agent();
    EXPECT_EQ(routed.SerializeAsString(), std::string("\x0A\x00\x12\x00", 4));
    EXPECT_EQ(agent::v2::RoutingInfo().SerializeAsString(), "");
}

TEST(Schemas, FlowdexDefaultsAreDeclared) {
    FlowdexDeviceStatus status;
    EXPECT_EQ(status.status(), FlowdexDeviceStatus::DETECTED);
    EXPECT_EQ(status.sampling_rate(), 1u);
    EXPECT_EQ(status.max_flows_per_sec(), 500u);
    EXPECT_EQ(FlowdexConfigured().status(), FlowdexConfigured::SENDING);
    EXPECT_EQ(FlowdexDeviceConfiguration().device_status(), FlowdexDeviceConfiguration::SENDING);
}

TEST(Schemas, GeneratedNamesOtherCodeReliesOn) {
    GateMsg gate;
    gate.mutable_continue_();
    EXPECT_EQ(gate.msg_case(), GateMsg::kContinue);
    TcpCommand command;
    command.mutable_register_()->set_keep_open_on_peer_closed(true);
    EXPECT_TRUE(command.has_register_());
    TryLaterMsg later;
    later.set_delayinmillis(5);
    EXPECT_EQ(later.delayinmillis(), 5);
}

TEST(Schemas, NegativeIdsOfUnsignedFlowFieldsKeepTheirBits) {
    FlowRaw raw;
    raw.set_client_id(static_cast<uint64_t>(int64_t{-1}));
    FlowRaw parsed;
    ASSERT_TRUE(parsed.ParseFromString(raw.SerializeAsString()));
    EXPECT_EQ(parsed.client_id(), UINT64_MAX);
    EXPECT_EQ(raw.SerializeAsString().size(), 11u); // one-byte tag, ten-byte varint
}
