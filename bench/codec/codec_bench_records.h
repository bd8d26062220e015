#pragma once
// The records the codec benchmarks write and read: HTTP answers of a device
// (status, one header, a JSON body). The cloud link's receiver benchmark
// reads the same frame, so the two rates compare.

#include <string>
#include <vector>

#include "agentlib/codec/Codec.h"

inline void fillResponse(HttpResponse& response, int index) {
    response.set_status(200);
    response.set_protocol(HTTP_1_1);
    auto* header = response.add_headers();
    header->set_key("Content-Type");
    header->set_value("application/json");
    response.mutable_entity()->mutable_content_type()->set_main_type("application");
    response.mutable_entity()->mutable_content_type()->set_sub_type("json");
    response.mutable_entity()->set_data("{\"index\":" + std::to_string(index) +
                                        ",\"device\":\"switch-core-01\",\"uptime\":123456789,"
                                        "\"interfaces\":[\"eth0\",\"eth1\",\"eth2\"],\"ok\":true}");
}

inline std::vector<MessagePtr> v1Messages(int count) {
    std::vector<MessagePtr> messages;
    for (int i = 0; i < count; ++i) {
        auto message = std::make_shared<Message>(100 + i);
        fillResponse(*message->protocol.mutable_v1()->mutable_http_message()->mutable_response(), i);
        messages.push_back(message);
    }
    return messages;
}
