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

}  // namespace

WebSocketFrameReader::Result WebSocketFrameReader::refuse(uint16_t code, std::string reason) {
    Result result;
    result.kind = Kind::Refused;
    result.closeCode = code;
    result.reason = std::move(reason);
    return result;
}

size_t WebSocketFrameReader::parseHeader(const char* bytes, size_t size, Header& header) {
    if (size < 2) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    header.flags = b[0];
    header.masked = (b[1] & kMaskBit) != 0;
    header.length = b[1] & 0x7f;
    const size_t extended = header.length == 126 ? 2 : header.length == 127 ? 8 : 0;
    const size_t total = 2 + extended + (header.masked ? 4 : 0);
    if (size < total) return 0;
    if (extended > 0) {
        header.length = 0;
        for (size_t i = 0; i < extended; ++i) header.length = (header.length << 8) | b[2 + i];
    }
    return total;
}

bool WebSocketFrameReader::refuses(const Header& header, size_t capacity, bool inMessage, size_t partial,
                                   Result& refusal) {
    const int opcode = header.flags & kOpcodeBits;
    // No extension is ever negotiated, so no reserved bit may be set.
    if (header.flags & kReservedBits) {
        refusal = refuse(kProtocolError, "reserved bits set in a frame");
    } else if (header.masked) {
        refusal = refuse(kProtocolError, "masked frame from the server");
    } else if (!knownOpcode(opcode)) {
        refusal = refuse(kProtocolError, "unknown frame opcode " + std::to_string(opcode));
    } else if (isControl(opcode)) {
        if (!(header.flags & kFin) || header.length > kMaxControlPayload) {
            refusal = refuse(kProtocolError, "fragmented or oversized control frame");
        } else {
            return false;
        }
    } else if (opcode == kOpContinuation && !inMessage) {
        refusal = refuse(kProtocolError, "continuation frame without a message");
    } else if (opcode != kOpContinuation && inMessage) {
        refusal = refuse(kProtocolError, "new message before the last one ended");
    } else if (header.length > capacity || partial + header.length > capacity) {
        refusal = refuse(kMessageTooBig, "message larger than " + std::to_string(capacity) + " bytes");
    } else {
        return false;
    }
    return true;
}

char* WebSocketFrameReader::payloadTarget(const Header& header, char* buffer, char* control) {
    // A control frame may come between a message's fragments, which wait in
    // m_partial: the caller's buffer is free, but a short one must not cut
    // the stream, so the payload goes to the scratch first.
    if (isControl(header.flags & kOpcodeBits)) return control;
    // The usual case: one frame, straight into the caller's buffer.
    if (!m_inMessage && (header.flags & kFin)) return buffer;
    if (!m_inMessage) {
        m_inMessage = true;
        m_partialFlags = header.flags | kFin;
    }
    const size_t soFar = m_partial.size();
    m_partial.resize(soFar + static_cast<size_t>(header.length));
    return m_partial.data() + soFar;
}

bool WebSocketFrameReader::finish(const Header& header, char* buffer, const char* control, size_t capacity,
                                  Result& result) {
    const auto length = static_cast<size_t>(header.length);
    if (isControl(header.flags & kOpcodeBits)) {
        const size_t copied = std::min(length, capacity);
        if (copied > 0) std::memcpy(buffer, control, copied);
        result.kind = Kind::Control;
        result.flags = header.flags;
        result.length = copied;
        return true;
    }
    if (!m_inMessage) {
        result.kind = Kind::Message;
        result.flags = header.flags;
        result.length = length;
        return true;
    }
    if (!(header.flags & kFin)) return false;
    result.kind = Kind::Message;
    result.flags = m_partialFlags;
    result.length = m_partial.size();
    if (result.length > 0) std::memcpy(buffer, m_partial.data(), result.length);
    m_partial.clear();
    m_partial.shrink_to_fit();
    m_inMessage = false;
    return true;
}

WebSocketFrameReader::Result WebSocketFrameReader::nextFrame(const char* bytes, size_t size, char* buffer,
                                                             size_t capacity) {
    size_t used = 0;
    while (true) {
        Header header;
        const size_t headerBytes = parseHeader(bytes + used, size - used, header);
        if (headerBytes == 0) break;
        Result result;
        // Refused on the header alone: a huge length is never waited for.
        if (refuses(header, capacity, m_inMessage, m_partial.size(), result)) {
            result.consumed = used;
            return result;
        }
        if (size - used - headerBytes < header.length) break;
        const auto length = static_cast<size_t>(header.length);
        char control[kMaxControlPayload];
        char* target = payloadTarget(header, buffer, control);
        if (length > 0) std::memcpy(target, bytes + used + headerBytes, length);
        used += headerBytes + length;
        if (finish(header, buffer, control, capacity, result)) {
            result.consumed = used;
            return result;
        }
    }
    Result none;
    none.kind = Kind::NoFrameYet;
    none.consumed = used;
    return none;
}

bool WebSocketFrameReader::frameReady(const char* bytes, size_t size, size_t capacity) const {
    bool inMessage = m_inMessage;
    size_t partial = m_partial.size();
    size_t used = 0;
    while (true) {
        Header header;
        const size_t headerBytes = parseHeader(bytes + used, size - used, header);
        if (headerBytes == 0) return false;
        Result refusal;
        if (refuses(header, capacity, inMessage, partial, refusal)) return true;
        if (size - used - headerBytes < header.length) return false;
        if (isControl(header.flags & kOpcodeBits) || (header.flags & kFin)) return true;
        inMessage = true;
        partial += static_cast<size_t>(header.length);
        used += headerBytes + static_cast<size_t>(header.length);
    }
}
