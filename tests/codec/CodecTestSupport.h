#pragma once
// Helpers shared by the codec tests: captured log lines, a process-wide
// configuration with chosen settings, and frames built with the protobuf
// library's own streams (independent of the codec under test).

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/codec/Codec.h"

namespace codec_test {

// Log lines reach the hook while no logger is installed.
class CodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::global().reset();
        Config::global().addStorage(std::make_shared<StorageVolatile>());
        auto lines = m_lines;
        setLogHook([lines](const std::string&, const std::string& text) {
            std::lock_guard<std::mutex> lock(lines->mutex);
            lines->texts.push_back(text);
        });
    }
    void TearDown() override {
        setLogHook(nullptr);
        Config::global().reset();
    }

    void setSetting(const std::string& key, const std::string& value) { Config::global().set(key, value); }

    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> lock(m_lines->mutex);
        return m_lines->texts;
    }
    bool logged(const std::string& part) {
        for (const auto& line : logLines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Lines> m_lines = std::make_shared<Lines>();
};

inline std::string bigEndian32(uint32_t value) {
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(value >> 24);
    bytes[1] = static_cast<char>(value >> 16);
    bytes[2] = static_cast<char>(value >> 8);
    bytes[3] = static_cast<char>(value);
    return bytes;
}

// One uncompressed v1 record.
inline std::string v1Record(int32_t sessionId, const std::string& payload) {
    return bigEndian32(static_cast<uint32_t>(sessionId)) + bigEndian32(static_cast<uint32_t>(payload.size())) + payload;
}

// The protobuf library's gzip stream with its default options.
inline std::string libraryGzip(const std::string& content) {
    std::string out;
    {
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::GzipOutputStream gzip(&raw);
        void* buffer = nullptr;
        int size = 0;
        size_t written = 0;
        while (written < content.size()) {
            if (!gzip.Next(&buffer, &size)) {
                ADD_FAILURE() << "gzip stream refused data";
                return {};
            }
            size_t n = std::min(static_cast<size_t>(size), content.size() - written);
            std::memcpy(buffer, content.data() + written, n);
            written += n;
            if (n < static_cast<size_t>(size)) {
                gzip.BackUp(size - static_cast<int>(n));
            }
        }
        EXPECT_TRUE(gzip.Close());
    }
    return out;
}

inline std::string libraryGunzip(const std::string& compressed) {
    google::protobuf::io::ArrayInputStream raw(compressed.data(), static_cast<int>(compressed.size()));
    google::protobuf::io::GzipInputStream gzip(&raw);
    std::string out;
    const void* data = nullptr;
    int size = 0;
    while (gzip.Next(&data, &size)) {
        out.append(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    return out;
}

// A v1 frame around the given uncompressed content.
inline std::string v1FrameOf(const std::string& content) {
    std::string compressed = libraryGzip(content);
    return bigEndian32(static_cast<uint32_t>(compressed.size())) + compressed;
}

inline std::string varint(uint64_t value) {
    std::string out;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(static_cast<char>(value != 0 ? (byte | 0x80) : byte));
    } while (value != 0);
    return out;
}

inline std::string delimited(const std::string& bytes) { return varint(bytes.size()) + bytes; }


// Gate log messages with ids `first` on, `text(i)` the text of id i, and
// the v1 frame of all of them in order (written by the codec).
template <class Text>
std::vector<MessagePtr> logMessages(int first, int count, Text text) {
    std::vector<MessagePtr> messages;
    for (int i = first; i < first + count; ++i) {
        auto message = std::make_shared<Message>(i);
        message->protocol.mutable_v1()->mutable_gate()->mutable_log_message()->set_message(text(i));
        messages.push_back(message);
    }
    return messages;
}

inline std::string v1FrameOfMessages(const std::vector<MessagePtr>& messages) {
    std::string frame;
    writeV1Frame(messages.front(), std::vector<MessagePtr>(messages.begin() + 1, messages.end()), frame);
    return frame;
}
} // namespace codec_test
