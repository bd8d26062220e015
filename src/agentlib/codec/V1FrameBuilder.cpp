#include "agentlib/codec/V1FrameBuilder.h"

#include <cstdint>

#include "agentlib/codec/Codec.h"
#include "agentlib/codec/V1Records.h"

namespace {

constexpr size_t kFrameHeaderBytes = 4;

} // namespace

void V1FrameBuilder::begin(const MessagePtr& first) {
    m_content.clear();
    m_frame.assign(kFrameHeaderBytes, '\0');
    m_gzip.reset();
    m_started = true;
    append(first);
}

void V1FrameBuilder::append(const MessagePtr& message) {
    const size_t size = checkedV1RecordSize(message);
    const size_t at = m_content.size();
    m_content.resize(at + kV1RecordHeaderBytes + size);
    writeV1RecordTo(message, size, reinterpret_cast<uint8_t*>(m_content.data() + at));
    if (m_content.size() >= kPieceBytes) compressContent();
}

void V1FrameBuilder::compressContent() {
    m_gzip.write(m_content, m_frame);
    m_content.clear();
}

void V1FrameBuilder::finish(std::string& out) {
    compressContent();
    m_gzip.finish(m_frame);
    m_started = false;
    const size_t compressed = m_frame.size() - kFrameHeaderBytes;
    if (compressed > UINT32_MAX) {
        throw SerializationException("frame of " + std::to_string(compressed) + " compressed bytes is too large");
    }
    uint32_t length = static_cast<uint32_t>(compressed);
    hostToBigEndian32(length);
    m_frame.replace(0, kFrameHeaderBytes, reinterpret_cast<const char*>(&length), kFrameHeaderBytes);
    out.swap(m_frame);
    m_frame.clear();
}
