#include "agentlib/health/HealthMessages.h"

#include <cmath>
#include <limits>

std::shared_ptr<Message> healthMessage(const HealthMsg& health) {
    auto message = newMessage(Message::kInternalId);
    *message->protocol.mutable_v1()->mutable_health() = health;
    return message;
}

std::shared_ptr<Message> healthMetricMessage(HealthMetric::HealthMetricType type, double value) {
    HealthMsg health;
    health.mutable_health_metric()->set_type(type);
    health.mutable_health_metric()->set_value(value);
    return healthMessage(health);
}

std::shared_ptr<Message> socketCommand() { return newMessage(Message::kInternalId); }

std::shared_ptr<Message> registerCommand() {
    auto message = socketCommand();
    message->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(false);
    return message;
}

std::shared_ptr<Message> writeCommand(std::string bytes) {
    auto message = socketCommand();
    message->protocol.mutable_v1()->mutable_tcp_command()->set_write(std::move(bytes));
    return message;
}

int64_t reportValue(double value) {
    if (!std::isfinite(value)) return HealthMetric::RESULT_UNINTIALIZED;
    // 2^63 is exactly representable; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<int64_t>::max();
    if (value < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

std::string resultName(int result) {
    if (HealthMetric::HealthMetricResult_IsValid(result)) {
        return HealthMetric::HealthMetricResult_Name(static_cast<HealthMetric::HealthMetricResult>(result));
    }
    return std::to_string(result);
}
