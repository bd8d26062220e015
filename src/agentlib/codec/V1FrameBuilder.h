#pragma once
// A v1 frame built record by record as the messages arrive, compressed as it
// grows, so that finishing it costs only the compression of its last piece:
// a link that batches thousands of replies per period does not stall for the
// whole batch at the moment the frame is due. The bytes equal those of
// writeV1Frame for the same records.

#include <string>

#include "agentlib/actor/Message.h"
#include "agentlib/schemas/Gzip.h"

class V1FrameBuilder {
public:
    // Starts a frame whose first record is `first`; an unfinished one is
    // dropped.
    void begin(const MessagePtr& first);
    // Appends a record. Throws as writeV1Frame, after logging the message;
    // the frame is then as it was.
    void append(const MessagePtr& message);
    // Replaces `out` with the frame; the builder holds none after.
    void finish(std::string& out);
    bool started() const { return m_started; }

private:
    // Serialized records are compressed in pieces of this size: small
    // enough to stay in the cache, large enough that deflate's per-call
    // cost does not count.
    static constexpr size_t kPieceBytes = 64 * 1024;

    void compressContent();

    GzipWriter m_gzip;
    // Records serialized and not yet compressed.
    std::string m_content;
    // The frame so far: room for its length, then the gzip bytes.
    std::string m_frame;
    bool m_started = false;
};
