#pragma once
// The wire codec: Messages to the bytes of the system's links and back.
//
//   v1 record frame (cloud link): a 4-byte big-endian length N, then N bytes
//     of gzip whose content is records of {int32 session id, uint32 length L,
//     L bytes of AgentMsg}, all big-endian.
//   v2 routed frame (agent-control link): gzip of varint-delimited
//     agent.v2.RoutedAgentMsg, no outer length.
//   plain delimited message (authentication and health links): one varint
//     length and the message, uncompressed.
//
// Encoding failures throw SerializationException; decoding failures (outside
// input) are results, logged with their reason. Decompressed content is capped
// by the setting "Codec.max-uncompressed-bytes" (default 64 MiB).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "agent/v2/agent.pb.h"
#include "agentlib/actor/Message.h"
#include "agentlib/schemas/SerializationException.h"

namespace google::protobuf {
class Message;
namespace io {
class CodedOutputStream;
}
} // namespace google::protobuf

// The cap on decompressed (and delimited) content, read at each call.
inline constexpr int64_t kDefaultMaxUncompressedBytes = 64 * 1024 * 1024;
int64_t maxUncompressedBytes();

// Replaces `out` with one v1 frame holding `first` and then `rest`, in order.
// A message whose payload is not v1 is written as an empty AgentMsg. Throws
// (after logging the failing message) when a record cannot be serialized.
void writeV1Frame(const MessagePtr& first, const std::vector<MessagePtr>& rest, std::string& out);
void writeV1Frame(const MessagePtr& first, const std::deque<MessagePtr>& rest, std::string& out);

// Appends one record to `stream`. On failure logs "Serialization failed:
// failing message was " and the message's text, then rethrows.
void writeV1Record(google::protobuf::io::CodedOutputStream& stream, const MessagePtr& message);

// Decodes the v1 frame at the start of `data` and appends one Message per
// record (id and gate session = the record's session id). Returns the bytes
// the frame took (N + 4), or -1 when it is too short, its length lies, its
// gzip content is unusable, or no record decodes. A record that fails to parse
// is logged and skipped; the other records are still delivered.
int64_t readV1Frame(std::vector<MessagePtr>& out, const void* data, size_t size);

// Replaces `out` with one v2 frame of the queued messages; an empty queue
// leaves `out` untouched.
void writeV2Frames(const std::deque<agent::v2::RoutedAgentMsg>& queue, std::string& out);
void writeV2Frame(const agent::v2::RoutedAgentMsg& routed, std::string& out);
void writeV2MessageFrame(const MessagePtr& message, std::string& out);

// Fills `routed` from the message's routing context and v2 payload; both
// fields are always present (empty when the message has none).
void fillRoutedAgentMsg(const MessagePtr& message, agent::v2::RoutedAgentMsg& routed);

// Appends one Message (id -1001, routing context, v2 payload) per routed
// message of the frame. True only when the whole gzip stream was read to its
// end and every message parsed (and `out` is not empty); on false the
// messages decoded before the failure stay in `out`.
bool readV2Frames(std::string_view in, std::vector<MessagePtr>& out);

// Replaces `out` with the message in plain delimited form.
void serializeDelimited(const google::protobuf::Message& message, std::string& out);

// Merges the one delimited message that `in` holds into `message`. False when
// `in` is empty, the message does not parse or lacks a required field, or
// further bytes follow it.
bool parseSingleDelimited(std::string_view in, google::protobuf::Message& message);

// Reverses the byte order on little-endian hosts, so the raw bytes of `value`
// are big-endian.
void hostToBigEndian32(uint32_t& value);
