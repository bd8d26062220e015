#pragma once
// The cluster's side of a batch forwarder's frame, written with zlib
// directly so that it shares no code with the forwarder: one gzip member
// whose content is records of a 4-byte big-endian length and an encoded
// message (a ForwarderMessage of syslog, a FlowRaw of flow), to the end.

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/v1/internal.pb.h"

template <class Record = syslog::v1::forwarder::ForwarderMessage>
struct DecodedFrame {
    bool gzipComplete = false;  // one whole member, trailer included, nothing after it
    bool recordsWhole = false;  // the content splits into whole records
    bool recordsParse = false;  // every record parses as a Record
    std::vector<Record> records;
};

// The content of a frame's gzip member; `complete` when the member was
// whole, trailer included, with nothing after it.
inline std::string gunzipFrame(const std::string& frame, bool& complete) {
    complete = false;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    std::string content;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
    z.avail_in = static_cast<uInt>(frame.size());
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        content.append(buffer, sizeof buffer - z.avail_out);
    }
    complete = status == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return content;
}

// The length-prefixed records of a frame's content, each as its bytes; stops
// at the first record that does not fit (`whole` false).
inline std::vector<std::string_view> frameRecords(const std::string& content, bool& whole) {
    std::vector<std::string_view> records;
    size_t at = 0;
    while (at + 4 <= content.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(content.data() + at);
        const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        if (at + 4 + length > content.size()) break;
        records.emplace_back(content.data() + at + 4, length);
        at += 4 + length;
    }
    whole = at == content.size();
    return records;
}

template <class Record = syslog::v1::forwarder::ForwarderMessage>
DecodedFrame<Record> decodeFrame(const std::string& frame) {
    DecodedFrame<Record> decoded;
    const std::string content = gunzipFrame(frame, decoded.gzipComplete);
    bool whole = false;
    for (const std::string_view record : frameRecords(content, whole)) {
        Record message;
        if (!message.ParseFromArray(record.data(), static_cast<int>(record.size()))) return decoded;
        decoded.records.push_back(message);
    }
    decoded.recordsWhole = whole;
    decoded.recordsParse = true;
    return decoded;
}
