#include "agentlib/codec/Codec.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <istream>
#include <memory>

#include "agentlib/actor/MessageRun.h"
#include "agentlib/core/Config.h"
#include "agentlib/actor/SystemStats.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/ArenaBlockPool.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/schemas/Gzip.h"
#include "agentlib/schemas/ProtobufLog.h"
#include "agentlib/schemas/ScratchBuffer.h"
#include "agentlib/codec/V1Records.h"

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

namespace {

// Every program that decodes outside bytes links the codec.
[[maybe_unused]] const bool g_protobufLogRouted = (routeProtobufLogging(), true);

constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr size_t kV1FrameHeader = 4;
constexpr size_t kV1RecordHeader = kV1RecordHeaderBytes;
// Records of one frame named in a line of their own; the frame's summary line
// counts all of them, so a frame of bad records cannot flood the log.
constexpr size_t kDroppedRecordsLogged = 3;

void warn(const std::string& text) {
    if (logLevel() >= kWarning) {
        log(kWarning, text);
    }
}

uint32_t readBigEndian32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

void writeBigEndian32(uint32_t value, uint8_t* bytes) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// A base-128 varint of at most 32 bits at bytes[pos]; advances pos.
bool readVarint32(std::string_view bytes, size_t& pos, uint32_t& value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (pos >= bytes.size()) {
            return false;
        }
        uint8_t byte = static_cast<uint8_t>(bytes[pos++]);
        result |= uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) == 0) {
            if (result > UINT32_MAX) {
                return false;
            }
            value = static_cast<uint32_t>(result);
            return true;
        }
    }
    return false;
}

const AgentMsg& v1Payload(const Message& message) {
    return message.protocol.has_v1() ? message.protocol.v1() : AgentMsg::default_instance();
}

// Serialized size, refusing messages the wire format cannot carry.
size_t checkedByteSize(const google::protobuf::Message& message, const char* context) {
    size_t size = message.ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX)) {
        throw SerializationException(std::string(context) + ": message of " + std::to_string(size) +
                                     " bytes is too large");
    }
    return size;
}

void requireInitialized(const google::protobuf::Message& message, const char* context) {
    if (!message.IsInitialized()) {
        throw SerializationException(std::string(context) + ": missing required fields: " +
                                     message.InitializationErrorString());
    }
}

// Parses with the required-field check done here rather than by the library,
// so the reason can be logged with the record.
bool parseComplete(google::protobuf::Message& message, const char* data, size_t size, std::string& reason) {
    if (size > static_cast<size_t>(INT_MAX) || !message.ParsePartialFromArray(data, static_cast<int>(size))) {
        reason = "malformed";
        return false;
    }
    if (!message.IsInitialized()) {
        reason = "missing required fields: " + message.InitializationErrorString();
        return false;
    }
    return true;
}

// Inflated content of one received frame, kept per thread between calls so
// a busy link does not allocate and clear a new buffer for every frame.
class ContentBuffer {
public:
    ContentBuffer() : m_text(buffer()) {}
    ~ContentBuffer() {
        if (m_text.capacity() > kKeptCapacity) {
            std::string().swap(m_text);
        }
    }
    ContentBuffer(const ContentBuffer&) = delete;
    ContentBuffer& operator=(const ContentBuffer&) = delete;
    std::string& text() { return m_text; }

private:
    static constexpr size_t kKeptCapacity = 4 * 1024 * 1024;
    static std::string& buffer() {
        thread_local std::string text;
        return text;
    }
    std::string& m_text;
};

// The arena of a DecodedV1Message, a base of its own so that it stands
// before the message is built in it and goes after. A parsed record takes
// about two and a half times its wire size on the arena, plus the arena's own
// bookkeeping. The first block is part of the message; the record continues
// in heap blocks sized for it, of up to 8 KiB.
class RecordArena {
protected:
    explicit RecordArena(size_t recordBytes) : m_arena(arenaOptions(m_firstBlock, recordBytes)) {}

    static constexpr size_t kFirstBlockBytes = 768;
    static google::protobuf::ArenaOptions arenaOptions(char* firstBlock, size_t recordBytes) {
        google::protobuf::ArenaOptions options;
        options.initial_block = firstBlock;
        options.initial_block_size = kFirstBlockBytes;
        const size_t wanted = recordBytes * 3 + 256;
        if (wanted > kFirstBlockBytes) {
            options.start_block_size = std::min<size_t>(wanted, 8192);
            options.max_block_size = 8192;
        }
        return options;
    }

    alignas(16) char m_firstBlock[kFirstBlockBytes];
    // After the block it starts in, so it is destroyed first.
    google::protobuf::Arena m_arena;
};

// A record too large to share storage with others (see SharedArenaRecord):
// the message's context and parsed payload in an arena of its own, a few
// blocks instead of a dozen small heap objects. The arena lives and dies with
// the message. Copies of the message are ordinary messages.
class DecodedV1Message : private RecordArena, public Message {
public:
    DecodedV1Message(int32_t sessionId, size_t recordBytes)
        : RecordArena(recordBytes), Message(sessionId, m_arena) {
        protocol.mutable_v1();
    }
    DecodedV1Message(const DecodedV1Message&) = delete;
    DecodedV1Message& operator=(const DecodedV1Message&) = delete;

    AgentMsg& payload() { return *protocol.mutable_v1(); }
};

// Small records of one frame share their storage in runs of a few dozen: the
// messages themselves and their parsed payloads come from one arena, which
// goes when the last of them does. A link's receiver decodes on one thread
// and the records die on another; a thousand separate allocations per frame,
// each freed across threads, cost more than the parsing. A run is kept small
// so that one record kept for long pins little else.
class SharedArenaRecord : public Message {
public:
    SharedArenaRecord(int32_t sessionId, google::protobuf::Arena* arena) : Message(sessionId, *arena) {
        protocol.mutable_v1();
    }
    SharedArenaRecord(const SharedArenaRecord&) = delete;
    SharedArenaRecord& operator=(const SharedArenaRecord&) = delete;

    AgentMsg& payload() { return *protocol.mutable_v1(); }
};

// Runs of records up to this wire size: larger ones take an arena each, and
// so do the records of a frame that holds only a few (an acknowledgement, a
// single reply), where one allocation per record is all there is.
constexpr size_t kRunRecordMaxBytes = 2048;
constexpr size_t kRunFrameMinBytes = 4 * kRunRecordMaxBytes;
// A run ends after this many wire bytes (about 80 typical replies).
constexpr size_t kRunWireBytes = 16 * 1024;

class RecordRuns {
public:
    RecordRuns() = default;
    ~RecordRuns() {
        if (m_run) retireMessageRun(m_run);
    }
    RecordRuns(const RecordRuns&) = delete;
    RecordRuns& operator=(const RecordRuns&) = delete;

    // `contentLeft`: the frame's bytes from this record on.
    std::shared_ptr<SharedArenaRecord> next(int32_t sessionId, size_t recordBytes, size_t contentLeft) {
        if (!m_run || m_wireBytes >= kRunWireBytes) {
            google::protobuf::ArenaOptions options;
            // The run's parsed payloads (about two and a half times their
            // wire size) and their messages in one block sized for what
            // the run will hold: a frame of one small record (an
            // acknowledgement) must not take and give back a large block
            // each time, which the allocator answers with fresh pages.
            constexpr size_t kArenaPerWireByte = 4;
            const size_t wire = std::min(contentLeft, kRunWireBytes + kRunRecordMaxBytes);
            options.start_block_size = wire * kArenaPerWireByte + 512;
            options.max_block_size = (kRunWireBytes + kRunRecordMaxBytes) * kArenaPerWireByte;
            static_assert((kRunWireBytes + kRunRecordMaxBytes) * kArenaPerWireByte + 512 <= arena_block_pool::kBlockBytes);
            options.block_alloc = arena_block_pool::allocate;
            options.block_dealloc = arena_block_pool::release;
            if (m_run) retireMessageRun(m_run);
            m_run = new MessageRun(options);
            m_wireBytes = 0;
        }
        m_wireBytes += recordBytes;
        return std::allocate_shared<SharedArenaRecord>(MessageRunAllocator<SharedArenaRecord>(m_run), sessionId,
                                                       &m_run->arena);
    }

private:
    MessageRun* m_run = nullptr;
    size_t m_wireBytes = 0;
};

std::string describeInflateFailure(const InflateResult& result) {
    switch (result.status) {
    case InflateStatus::Truncated:
        return "its gzip stream is cut short";
    case InflateStatus::Corrupt:
        return "its gzip stream is damaged (" + result.error + ")";
    case InflateStatus::TooLarge:
        return "it inflates to more than " + std::to_string(maxUncompressedBytes()) + " bytes";
    case InflateStatus::Complete:
        break;
    }
    return "it is complete";
}

void writeV1RecordHeader(const Message& message, size_t size, uint8_t* header) {
    writeBigEndian32(static_cast<uint32_t>(message.id), header);
    writeBigEndian32(static_cast<uint32_t>(size), header + 4);
}

// Records of one frame: every size first, so the content is written once into
// a buffer of the right size that the thread keeps from frame to frame.
template <class List>
void writeV1FrameOf(const MessagePtr& first, const List& rest, std::string& out) {
    thread_local ScratchBuffer scratch;
    thread_local std::vector<size_t> sizes;
    sizes.clear();
    size_t total = kV1RecordHeader + checkedV1RecordSize(first);
    sizes.push_back(total - kV1RecordHeader);
    for (const auto& message : rest) {
        sizes.push_back(checkedV1RecordSize(message));
        total += kV1RecordHeader + sizes.back();
    }
    auto* content = reinterpret_cast<uint8_t*>(scratch.reserve(total));
    uint8_t* end = content;
    size_t index = 0;
    auto append = [&](const MessagePtr& message) {
        end = writeV1RecordTo(message, sizes[index], end);
        ++index;
    };
    append(first);
    for (const auto& message : rest) {
        append(message);
    }
    std::string frame(kV1FrameHeader, '\0');
    gzipCompress(std::string_view(reinterpret_cast<const char*>(content), static_cast<size_t>(end - content)), frame);
    scratch.trim();
    const size_t compressed = frame.size() - kV1FrameHeader;
    if (compressed > UINT32_MAX) {
        throw SerializationException("frame of " + std::to_string(compressed) + " compressed bytes is too large");
    }
    writeBigEndian32(static_cast<uint32_t>(compressed), reinterpret_cast<uint8_t*>(frame.data()));
    out.swap(frame);
}

void writeV2FramesOf(const agent::v2::RoutedAgentMsg* const* items, size_t count, std::string& out) {
    if (count == 0) {
        return;
    }
    thread_local ScratchBuffer scratch;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto& routed = *items[i];
        requireInitialized(routed, "Delimited gzip serialization failed!");
        size_t size = checkedByteSize(routed, "Delimited gzip serialization failed!");
        total += CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size;
    }
    auto* content = reinterpret_cast<uint8_t*>(scratch.reserve(total));
    uint8_t* end = content;
    for (size_t i = 0; i < count; ++i) {
        end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(items[i]->GetCachedSize()), end);
        end = items[i]->SerializeWithCachedSizesToArray(end);
    }
    std::string frame;
    gzipCompress(std::string_view(reinterpret_cast<const char*>(content), static_cast<size_t>(end - content)), frame);
    scratch.trim();
    out.swap(frame);
}

} // namespace

// The payload size of a record, checked (and cached in the payload for the
// write that follows). On failure logs the failing message and rethrows.
size_t checkedV1RecordSize(const MessagePtr& message) {
    if (!message) {
        throw SerializationException("SerializeToCodedStream: no message");
    }
    const AgentMsg& payload = v1Payload(*message);
    try {
        requireInitialized(payload, "SerializeToCodedStream");
        return checkedByteSize(payload, "SerializeToCodedStream");
    } catch (...) {
        if (logLevel() >= kError) {
            log(kError, "Serialization failed: failing message was " + debugString(payload));
        }
        logPerformanceStats();
        throw;
    }
}

uint8_t* writeV1RecordTo(const MessagePtr& message, size_t size, uint8_t* at) {
    writeV1RecordHeader(*message, size, at);
    return v1Payload(*message).SerializeWithCachedSizesToArray(at + kV1RecordHeader);
}

int64_t maxUncompressedBytes() {
    // A 32-bit setting, so never past the 31-bit lengths of records and
    // delimited messages.
    const int32_t value = getConfigIntOr("Codec.max-uncompressed-bytes", kDefaultMaxUncompressedBytes);
    return value > 0 ? value : kDefaultMaxUncompressedBytes;
}

void writeV1Record(CodedOutputStream& stream, const MessagePtr& message) {
    const size_t size = checkedV1RecordSize(message);
    const AgentMsg& payload = v1Payload(*message);
    uint8_t header[kV1RecordHeader];
    writeV1RecordHeader(*message, size, header);
    stream.WriteRaw(header, sizeof(header));
    payload.SerializeWithCachedSizes(&stream);
    if (stream.HadError()) {
        if (logLevel() >= kError) {
            log(kError, "Serialization failed: failing message was " + debugString(payload));
        }
        logPerformanceStats();
        throw SerializationException("SerializeToCodedStream");
    }
}

void writeV1Frame(const MessagePtr& first, const std::vector<MessagePtr>& rest, std::string& out) {
    writeV1FrameOf(first, rest, out);
}

void writeV1Frame(const MessagePtr& first, const std::deque<MessagePtr>& rest, std::string& out) {
    writeV1FrameOf(first, rest, out);
}

int64_t readV1Frame(std::vector<MessagePtr>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size < kV1FrameHeader + kV1RecordHeader) {
        warn("Received short message (" + std::to_string(size) + " bytes), must be at least 12 bytes.");
        return -1;
    }
    const uint32_t claimed = readBigEndian32(bytes);
    if (claimed > size - kV1FrameHeader) {
        warn("Received message claimed to be " + std::to_string(claimed) + "bytes, but actual size was " +
             std::to_string(size - kV1FrameHeader) + ".");
        return -1;
    }

    ContentBuffer buffer;
    std::string& content = buffer.text();
    const auto limit = static_cast<size_t>(maxUncompressedBytes());
    InflateResult inflated =
        gzipDecompress(std::string_view(reinterpret_cast<const char*>(bytes) + kV1FrameHeader, claimed), limit, content);
    if (inflated.status == InflateStatus::TooLarge) {
        warn("Dropped a received frame of " + std::to_string(claimed) + " bytes: " + describeInflateFailure(inflated));
        return -1;
    }
    if (inflated.status != InflateStatus::Complete) {
        warn("Received frame of " + std::to_string(claimed) + " bytes, but " + describeInflateFailure(inflated) +
             "; decoding the records before the damage");
    }

    // Each record carries its length, so one that fails to parse is skipped
    // and the records after it still reach their sessions.
    size_t pos = 0;
    size_t decoded = 0;
    size_t dropped = 0;
    RecordRuns runs;
    while (pos < content.size()) {
        const size_t left = content.size() - pos;
        if (left < kV1RecordHeader) {
            warn("Received frame ends inside a record header (" + std::to_string(left) + " bytes); dropped them");
            ++dropped;
            break;
        }
        const auto* header = reinterpret_cast<const uint8_t*>(content.data() + pos);
        const auto sessionId = static_cast<int32_t>(readBigEndian32(header));
        const uint32_t length = readBigEndian32(header + 4);
        pos += kV1RecordHeader;
        if (length > left - kV1RecordHeader) {
            warn("Dropped record for session " + std::to_string(sessionId) + ": it claims " + std::to_string(length) +
                 " bytes but the frame holds " + std::to_string(left - kV1RecordHeader));
            ++dropped;
            break;
        }
        std::string reason;
        bool parsed;
        if (length <= kRunRecordMaxBytes && content.size() >= kRunFrameMinBytes) {
            auto message = runs.next(sessionId, length, left);
            parsed = parseComplete(message->payload(), content.data() + pos, length, reason);
            if (parsed) out.push_back(std::move(message));
        } else {
            auto message = std::make_shared<DecodedV1Message>(sessionId, length);
            parsed = parseComplete(message->payload(), content.data() + pos, length, reason);
            if (parsed) out.push_back(std::move(message));
        }
        if (parsed) {
            ++decoded;
        } else if (++dropped <= kDroppedRecordsLogged) {
            warn("Dropped record for session " + std::to_string(sessionId) + " (" + std::to_string(length) +
                 " bytes): " + reason);
        }
        pos += length;
    }
    if (dropped > 0) {
        warn("Received frame of " + std::to_string(claimed) + " bytes: " + std::to_string(decoded) +
             " records decoded, " + std::to_string(dropped) + " dropped");
    }
    return decoded > 0 ? static_cast<int64_t>(claimed) + static_cast<int64_t>(kV1FrameHeader) : -1;
}

void writeV2Frames(const std::deque<agent::v2::RoutedAgentMsg>& queue, std::string& out) {
    std::vector<const agent::v2::RoutedAgentMsg*> items;
    items.reserve(queue.size());
    for (const auto& routed : queue) {
        items.push_back(&routed);
    }
    writeV2FramesOf(items.data(), items.size(), out);
}

void writeV2Frame(const agent::v2::RoutedAgentMsg& routed, std::string& out) {
    const agent::v2::RoutedAgentMsg* item = &routed;
    writeV2FramesOf(&item, 1, out);
}

void writeV2MessageFrame(const MessagePtr& message, std::string& out) {
    agent::v2::RoutedAgentMsg routed;
    fillRoutedAgentMsg(message, routed);
    writeV2Frame(routed, out);
}

void fillRoutedAgentMsg(const MessagePtr& message, agent::v2::RoutedAgentMsg& routed) {
    if (message && message->ctx.has_routing()) {
        *routed.mutable_routing() = message->ctx.routing();
    } else {
        routed.mutable_routing()->Clear();
    }
    if (message && message->protocol.has_v2()) {
        *routed.mutable_agent() = message->protocol.v2();
    } else {
        routed.mutable_agent()->Clear();
    }
}

bool readV2Frames(std::string_view in, std::vector<MessagePtr>& out) {
    if (in.empty()) {
        return false;
    }
    ContentBuffer buffer;
    std::string& content = buffer.text();
    InflateResult inflated = gzipDecompress(in, static_cast<size_t>(maxUncompressedBytes()), content);
    if (inflated.status == InflateStatus::TooLarge) {
        warn("Dropped a received routed frame of " + std::to_string(in.size()) +
             " bytes: " + describeInflateFailure(inflated));
        return false;
    }

    bool parsedAll = true;
    size_t pos = 0;
    size_t index = 0;
    while (pos < content.size()) {
        uint32_t length = 0;
        if (!readVarint32(content, pos, length)) {
            warn("Received routed frame ends inside the length of message " + std::to_string(index));
            parsedAll = false;
            break;
        }
        if (length > content.size() - pos) {
            warn("Received routed message " + std::to_string(index) + " claims " + std::to_string(length) +
                 " bytes but the frame holds " + std::to_string(content.size() - pos));
            parsedAll = false;
            break;
        }
        agent::v2::RoutedAgentMsg routed;
        std::string reason;
        if (!parseComplete(routed, content.data() + pos, length, reason)) {
            warn("Received routed message " + std::to_string(index) + " (" + std::to_string(length) +
                 " bytes) does not parse: " + reason);
            parsedAll = false;
            break;
        }
        pos += length;
        ++index;
        auto message = std::make_shared<Message>(Message::kInternalId);
        message->ctx.mutable_routing()->Swap(routed.mutable_routing());
        message->protocol.mutable_v2()->Swap(routed.mutable_agent());
        out.push_back(std::move(message));
    }
    if (inflated.status != InflateStatus::Complete) {
        warn("Received routed frame of " + std::to_string(in.size()) + " bytes, but " +
             describeInflateFailure(inflated));
        return false;
    }
    return parsedAll && !out.empty();
}

void serializeDelimited(const google::protobuf::Message& message, std::string& out) {
    requireInitialized(message, "Delimited raw serialization failed!");
    const size_t size = checkedByteSize(message, "Delimited raw serialization failed!");
    std::string buffer(CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size, '\0');
    auto* begin = reinterpret_cast<uint8_t*>(buffer.data());
    uint8_t* body = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), begin);
    uint8_t* end = message.SerializeWithCachedSizesToArray(body);
    if (end != begin + buffer.size()) {
        throw SerializationException("Delimited raw serialization failed! Output stream memory too small?");
    }
    out.swap(buffer);
}

bool parseSingleDelimited(std::string_view in, google::protobuf::Message& message) {
    if (in.empty()) {
        return false;
    }
    size_t pos = 0;
    uint32_t length = 0;
    if (!readVarint32(in, pos, length)) {
        return false;
    }
    const auto limit = maxUncompressedBytes();
    if (length > limit) {
        warn("Dropped a delimited message of " + std::to_string(length) + " bytes: more than " +
             std::to_string(limit) + " bytes");
        return false;
    }
    if (length > in.size() - pos) {
        return false;
    }
    CodedInputStream stream(reinterpret_cast<const uint8_t*>(in.data() + pos), static_cast<int>(length));
    if (!message.MergePartialFromCodedStream(&stream) || !stream.ConsumedEntireMessage() ||
        !message.IsInitialized()) {
        return false;
    }
    // A second message, or any stray byte, makes the input invalid.
    return pos + length == in.size();
}

void hostToBigEndian32(uint32_t& value) {
    if constexpr (std::endian::native == std::endian::little) {
        value = __builtin_bswap32(value);
    }
}

bool Message::parseV1(Message& message, std::istream& stream) {
    message.id = 0;
    message.ctx.mutable_gate_session()->set_id(0);
    AgentMsg* payload = message.protocol.mutable_v1();
    payload->Clear();

    const auto limit = static_cast<size_t>(maxUncompressedBytes());
    std::string bytes;
    char chunk[16384];
    while (stream.read(chunk, sizeof(chunk)) || stream.gcount() > 0) {
        bytes.append(chunk, static_cast<size_t>(stream.gcount()));
        if (bytes.size() > limit) {
            warn("Refused an agent message of more than " + std::to_string(limit) + " bytes");
            return false;
        }
    }
    if (stream.bad()) {
        return false;
    }
    std::string reason;
    return parseComplete(*payload, bytes.data(), bytes.size(), reason);
}
