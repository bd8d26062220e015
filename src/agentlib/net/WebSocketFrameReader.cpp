#include "agentlib/net/WebSocketFrameReader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr int kFin = 0x80;
constexpr int kReservedBits = 0x70;
constexpr int kOpcodeBits = 0x0f;
constexpr int kMaskBit = 0x80;

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xa;

bool isControl(int opcode) { return (opcode & 0x8) != 0; }

bool knownOpcode(int opcode) {
    return opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary || opcode == kOpClose ||
           opcode == kOpPing || opcode == kOpPong;
}

bool readExactly(const WebSocketFrameReader::Source& source, char* into, size_t size) {
    return size == 0 || source(into, size) == size;
}

}  // namespace

WebSocketFrameReader::Result WebSocketFrameReader::refuse(uint16_t code, std::string reason) {
    Result result;
    result.kind = Kind::Refused;
    result.closeCode = code;
    result.reason = std::move(reason);
    return result;
}

bool WebSocketFrameReader::readHeader(const Source& source, Header& header) {
    unsigned char head[2];
    if (!readExactly(source, reinterpret_cast<char*>(head), sizeof(head))) return false;
    header.flags = head[0];
    header.masked = (head[1] & kMaskBit) != 0;
    header.length = head[1] & 0x7f;
    if (header.length == 126) {
        unsigned char ext[2];
        if (!readExactly(source, reinterpret_cast<char*>(ext), sizeof(ext))) return false;
        header.length = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (header.length == 127) {
        unsigned char ext[8];
        if (!readExactly(source, reinterpret_cast<char*>(ext), sizeof(ext))) return false;
        header.length = 0;
        for (unsigned char byte : ext) header.length = (header.length << 8) | byte;
    }
    if (header.masked) {
        // Only read to keep the stream in step; a masked frame is refused.
        char mask[4];
        if (!readExactly(source, mask, sizeof(mask))) return false;
    }
    return true;
}

WebSocketFrameReader::Result WebSocketFrameReader::next(const Source& source, char* buffer, size_t capacity) {
    while (true) {
        Header header;
        if (!readHeader(source, header)) return Result{};
        const int opcode = header.flags & kOpcodeBits;
        // No extension is ever negotiated, so no reserved bit may be set.
        if (header.flags & kReservedBits) return refuse(kProtocolError, "reserved bits set in a frame");
        if (header.masked) return refuse(kProtocolError, "masked frame from the server");
        if (!knownOpcode(opcode)) return refuse(kProtocolError, "unknown frame opcode " + std::to_string(opcode));
        if (isControl(opcode)) {
            if (!(header.flags & kFin) || header.length > kMaxControlPayload) {
                return refuse(kProtocolError, "fragmented or oversized control frame");
            }
            char payload[kMaxControlPayload];
            const auto length = static_cast<size_t>(header.length);
            if (!readExactly(source, payload, length)) return Result{};
            // A control frame may come between a message's fragments, which
            // wait in m_partial: the caller's buffer is free.
            const size_t copied = std::min(length, capacity);
            if (copied > 0) std::memcpy(buffer, payload, copied);
            Result result;
            result.kind = Kind::Control;
            result.flags = header.flags;
            result.length = copied;
            return result;
        }
        if (opcode == kOpContinuation && !m_inMessage) {
            return refuse(kProtocolError, "continuation frame without a message");
        }
        if (opcode != kOpContinuation && m_inMessage) {
            return refuse(kProtocolError, "new message before the last one ended");
        }
        const uint64_t soFar = m_partial.size();
        if (header.length > capacity || soFar + header.length > capacity) {
            return refuse(kMessageTooBig, "message larger than " + std::to_string(capacity) + " bytes");
        }
        const auto length = static_cast<size_t>(header.length);
        if (!m_inMessage && (header.flags & kFin)) {
            // The usual case: one frame, read straight into the caller's buffer.
            if (!readExactly(source, buffer, length)) return Result{};
            Result result;
            result.kind = Kind::Message;
            result.flags = header.flags;
            result.length = length;
            return result;
        }
        if (!m_inMessage) {
            m_inMessage = true;
            m_partialFlags = header.flags | kFin;
        }
        m_partial.resize(soFar + length);
        if (!readExactly(source, m_partial.data() + soFar, length)) return Result{};
        if (!(header.flags & kFin)) continue;
        Result result;
        result.kind = Kind::Message;
        result.flags = m_partialFlags;
        result.length = m_partial.size();
        if (result.length > 0) std::memcpy(buffer, m_partial.data(), result.length);
        m_partial.clear();
        m_partial.shrink_to_fit();
        m_inMessage = false;
        return result;
    }
}
