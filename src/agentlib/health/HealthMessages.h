#pragma once
// What the health actors send each other and their WebSockets: metrics,
// health messages on the internal id, socket commands, and the report's
// conversion of a metric value.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/v1/health.pb.h"
#include "agentlib/actor/Message.h"

// A Message with the internal id whose v1 payload is the health case.
std::shared_ptr<Message> healthMessage(const HealthMsg& health);
std::shared_ptr<Message> healthMetricMessage(HealthMetric::HealthMetricType type, double value);

// An internal message whose v1 payload the caller fills with a tcp_command.
std::shared_ptr<Message> socketCommand();
std::shared_ptr<Message> registerCommand();
std::shared_ptr<Message> writeCommand(std::string bytes);

// A metric value as the report carries it: truncated toward zero and
// clamped to the int64 range; NaN and infinities, which no measurement
// yields, count as no value (-2).
int64_t reportValue(double value);

// The name of a result number (RESULT_SUCCESS, …), or the number itself.
std::string resultName(int result);
