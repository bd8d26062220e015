// Frame writing and reading of both links, over 1 to 1000 records of about
// 200 bytes (an HTTP answer of a device: status, one header, a JSON body).
#include <benchmark/benchmark.h>

#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <malloc.h>
#include <zlib.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/schemas/Gzip.h"
#include "codec_bench_records.h"

namespace {

void setUpOnce() {
    static const bool ready = [] {
        setLogHook([](const std::string&, const std::string&) {});
        Config::global().addStorage(std::make_shared<StorageVolatile>());
        return true;
    }();
    (void)ready;
}

std::deque<agent::v2::RoutedAgentMsg> v2Messages(int count) {
    std::deque<agent::v2::RoutedAgentMsg> queue;
    for (int i = 0; i < count; ++i) {
        auto& routed = queue.emplace_back();
        routed.mutable_routing()->set_conn_id("conn-0123456789");
        routed.mutable_routing()->set_request_id("req-" + std::to_string(i));
        auto* response = routed.mutable_agent()->mutable_http()->mutable_response();
        response->set_status_code(200);
        response->set_version(agentctrl::type::v1::HTTP_VERSION_1_1);
        auto* header = response->add_multi_headers();
        header->set_key("Content-Type");
        header->set_value("application/json");
        response->set_body("{\"index\":" + std::to_string(i) +
                           ",\"device\":\"switch-core-01\",\"uptime\":123456789,\"interfaces\":[\"eth0\",\"eth1\"]}");
    }
    return queue;
}

size_t uncompressedV1Bytes(const std::vector<MessagePtr>& messages) {
    size_t total = 0;
    for (const auto& message : messages) {
        total += 8 + message->protocol.v1().ByteSizeLong();
    }
    return total;
}

void BM_WriteV1Frame(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(static_cast<int>(state.range(0)));
    std::vector<MessagePtr> rest(messages.begin() + 1, messages.end());
    std::string frame;
    for (auto _ : state) {
        writeV1Frame(messages.front(), rest, frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations()); // frames
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uncompressedV1Bytes(messages)));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_WriteV1Frame)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The same frame through a new library gzip stream per frame, as a fixed
// output buffer would: what reusing the deflate state saves.
void BM_WriteV1FrameFreshGzipStream(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(static_cast<int>(state.range(0)));
    std::string content;
    for (const auto& message : messages) {
        std::string bytes = message->protocol.v1().SerializeAsString();
        content += std::string(8, '\0') + bytes;
    }
    std::string frame;
    for (auto _ : state) {
        frame.assign(4, '\0');
        google::protobuf::io::StringOutputStream raw(&frame);
        google::protobuf::io::GzipOutputStream gzip(&raw);
        void* buffer = nullptr;
        int size = 0;
        gzip.Next(&buffer, &size);
        size_t n = std::min(content.size(), static_cast<size_t>(size));
        std::memcpy(buffer, content.data(), n);
        gzip.BackUp(size - static_cast<int>(n));
        gzip.Close();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteV1FrameFreshGzipStream)->Arg(1)->Arg(10);

void BM_ReadV1Frame(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(static_cast<int>(state.range(0)));
    std::string frame;
    writeV1Frame(messages.front(), std::vector<MessagePtr>(messages.begin() + 1, messages.end()), frame);
    std::vector<MessagePtr> out;
    out.reserve(messages.size());
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(readV1Frame(out, frame.data(), frame.size()));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uncompressedV1Bytes(messages)));
    // What a decoded record holds while it waits for its session.
    out.clear();
    const size_t before = mallinfo2().uordblks;
    readV1Frame(out, frame.data(), frame.size());
    state.counters["heap_per_record"] =
        static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(out.size());
}
BENCHMARK(BM_ReadV1Frame)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The inflate part of reading a v1 frame, without the record parsing.
void BM_InflateV1Content(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(static_cast<int>(state.range(0)));
    std::string frame;
    writeV1Frame(messages.front(), std::vector<MessagePtr>(messages.begin() + 1, messages.end()), frame);
    std::string content;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gzipDecompress(std::string_view(frame).substr(4), 1 << 30, content));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_InflateV1Content)->Arg(1000);

// The references of the frame benchmarks above: the same 1,000 records'
// content deflated by zlib alone (the codec's settings, a reset state and a
// ready output buffer), and inflated by zlib alone with each record then
// parsed into a plain AgentMsg.
std::string v1Content(const std::vector<MessagePtr>& messages) {
    std::string content;
    for (const auto& message : messages) {
        std::string bytes = message->protocol.v1().SerializeAsString();
        uint32_t header[2] = {static_cast<uint32_t>(message->id), static_cast<uint32_t>(bytes.size())};
        for (uint32_t& word : header) hostToBigEndian32(word);
        content.append(reinterpret_cast<const char*>(header), sizeof(header));
        content += bytes;
    }
    return content;
}

void BM_RawDeflateV1Content(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(static_cast<int>(state.range(0)));
    std::string content = v1Content(messages);
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, content.size()) + 64, '\0');
    for (auto _ : state) {
        deflateReset(&stream);
        stream.next_in = reinterpret_cast<Bytef*>(content.data());
        stream.avail_in = static_cast<uInt>(content.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        benchmark::DoNotOptimize(deflate(&stream, Z_FINISH));
    }
    // The deflate content differs with every byte of the record headers (the
    // match lengths, and so the time, follow them): the reference must
    // compress exactly the codec's bytes.
    std::string frame;
    writeV1Frame(messages.front(), std::vector<MessagePtr>(messages.begin() + 1, messages.end()), frame);
    state.counters["same_bytes_as_codec"] = frame.compare(4, std::string::npos, out, 0, stream.total_out) == 0;
    deflateEnd(&stream);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_RawDeflateV1Content)->Arg(1000);

void BM_RawInflateAndParseV1Records(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(static_cast<int>(state.range(0)));
    std::string frame;
    writeV1Frame(messages.front(), std::vector<MessagePtr>(messages.begin() + 1, messages.end()), frame);
    std::string content(v1Content(messages).size(), '\0');
    z_stream stream{};
    inflateInit2(&stream, 15 + 32);
    for (auto _ : state) {
        inflateReset(&stream);
        stream.next_in = reinterpret_cast<Bytef*>(frame.data() + 4);
        stream.avail_in = static_cast<uInt>(frame.size() - 4);
        stream.next_out = reinterpret_cast<Bytef*>(content.data());
        stream.avail_out = static_cast<uInt>(content.size());
        inflate(&stream, Z_FINISH);
        for (size_t pos = 0; pos + 8 <= content.size();) {
            const auto* header = reinterpret_cast<const uint8_t*>(content.data() + pos + 4);
            size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
            AgentMsg record;
            benchmark::DoNotOptimize(record.ParseFromArray(content.data() + pos + 8, static_cast<int>(length)));
            pos += 8 + length;
        }
    }
    inflateEnd(&stream);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_RawInflateAndParseV1Records)->Arg(1000);

void BM_WriteV2Frames(benchmark::State& state) {
    setUpOnce();
    auto queue = v2Messages(static_cast<int>(state.range(0)));
    size_t content = 0;
    for (const auto& routed : queue) {
        content += 1 + routed.ByteSizeLong();
    }
    std::string frame;
    for (auto _ : state) {
        writeV2Frames(queue, frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content));
}
BENCHMARK(BM_WriteV2Frames)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_ReadV2Frames(benchmark::State& state) {
    setUpOnce();
    auto queue = v2Messages(static_cast<int>(state.range(0)));
    size_t content = 0;
    for (const auto& routed : queue) {
        content += 1 + routed.ByteSizeLong();
    }
    std::string frame;
    writeV2Frames(queue, frame);
    std::vector<MessagePtr> out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(readV2Frames(frame, out));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content));
}
BENCHMARK(BM_ReadV2Frames)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_ShortDebugString(benchmark::State& state) {
    setUpOnce();
    auto messages = v1Messages(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(shortDebugString(messages.front()->protocol, 120));
    }
}
BENCHMARK(BM_ShortDebugString);

} // namespace
