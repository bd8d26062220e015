#pragma once
// The record layer of v1 frames, shared by the whole-frame writer and the
// frame builder: {int32 session id, uint32 length, AgentMsg}, big-endian.

#include <cstddef>
#include <cstdint>

#include "agentlib/actor/Message.h"

inline constexpr size_t kV1RecordHeaderBytes = 8;

// The payload size of a record, checked (and cached in the payload for the
// write that follows). On failure logs "Serialization failed: failing
// message was " and the message's text, then throws SerializationException.
size_t checkedV1RecordSize(const MessagePtr& message);

// Writes the record whose payload size checkedV1RecordSize gave at `at`
// (kV1RecordHeaderBytes + size bytes); returns the end.
uint8_t* writeV1RecordTo(const MessagePtr& message, size_t size, uint8_t* at);
