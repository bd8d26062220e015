// Where a head ends, as the tunnel finds it in blocks and as the byte reader
// finds it, and the statuses a final head may carry.

#include <gtest/gtest.h>

#include <Poco/Net/NetException.h>

#include <string>

#include "agentlib/proxy/ResponseHead.h"

namespace {

int readerFrom(const std::string& bytes, size_t& at) {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : -1;
}

}  // namespace

TEST(ResponseHeadTest, BothReadersEndAHeadAtTheSameEmptyLine) {
    const std::pair<const char*, std::string> cases[] = {
        {"CRLF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nrest"},
        {"LF", "HTTP/1.1 200 OK\nA: b\n\nrest"},
        {"LF then CRLF", "HTTP/1.1 200 OK\n\r\nrest"},
        {"CRLF then LF", "HTTP/1.1 200 OK\r\n\nrest"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        size_t at = 0;
        const std::string head = readResponseHead([&] { return readerFrom(bytes, at); });
        EXPECT_EQ(responseHeadEnd(bytes, 0), head.size());
        EXPECT_EQ(bytes.substr(head.size()), "rest");
        // Found as well when the end comes in a later block.
        for (size_t split = 1; split < head.size(); ++split) {
            const size_t from = split >= 3 ? split - 3 : 0;
            EXPECT_EQ(responseHeadEnd(bytes.substr(0, head.size()), from), head.size()) << split;
        }
    }
    EXPECT_EQ(responseHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n", 0), std::string::npos);
}

TEST(ResponseHeadTest, FinalHeadSkipsInterimHeadsAndRefusesStatusesBelow100) {
    const std::pair<std::string, int> cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 101},
        {"HTTP/1.1 099 Odd\r\n\r\n", -1},
        {"HTTP/1.1 000 Zero\r\n\r\n", -1},
    };
    for (const auto& [bytes, status] : cases) {
        SCOPED_TRACE(bytes);
        size_t at = 0;
        Poco::Net::HTTPResponse response;
        if (status < 0) {
            EXPECT_THROW(readFinalResponseHead([&] { return readerFrom(bytes, at); }, response),
                         Poco::Net::MessageException);
            EXPECT_THROW(parseTunnelAnswer(bytes), Poco::Net::MessageException);
        } else {
            readFinalResponseHead([&] { return readerFrom(bytes, at); }, response);
            EXPECT_EQ(static_cast<int>(response.getStatus()), status);
        }
    }
}
