// The body reader on its own, over a scripted source: the bound on the
// bodies of all sessions together, and transfer codings.

#include <gtest/gtest.h>

#include <Poco/DeflatingStream.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>

#include "agentlib/proxy/HttpBodyReader.h"
#include "agentlib/proxy/NbHttpClientSession.h"

namespace {

// Serves its bytes; when told to, stops after `holdAt` bytes until released.
class ScriptedSource : public NonBlockingConnect {
public:
    explicit ScriptedSource(std::string bytes, size_t holdAt = std::string::npos)
        : m_bytes(std::move(bytes)), m_holdAt(holdAt) {}

    void startConnect() override {}
    int finishConnect(bool) override { return 0; }
    int readSome(char* buffer, std::streamsize length) override {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_at == m_holdAt) {
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        size_t end = std::min(m_bytes.size(), m_at + static_cast<size_t>(length));
        if (m_at < m_holdAt && end > m_holdAt) end = m_holdAt;
        const size_t n = end - m_at;
        std::copy(m_bytes.data() + m_at, m_bytes.data() + end, buffer);
        m_at = end;
        return static_cast<int>(n);
    }
    int readByte() override {
        char byte = 0;
        return readSome(&byte, 1) == 1 ? static_cast<unsigned char>(byte) : -1;
    }
    bool usableWhileIdle() override { return true; }
    bool connectsFirst() override { return false; }
    bool headArrived() override { return true; }
    void markWaits(bool) override {}

    void waitUntilHolding() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_holding; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::string m_bytes;
    size_t m_holdAt;
    size_t m_at = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

Poco::Net::HTTPResponse headOf(const std::string& text) {
    Poco::Net::HTTPResponse head;
    std::istringstream stream(text);
    head.read(stream);
    return head;
}

}  // namespace

TEST(BodyReaderTest, BodiesOfAllSessionsTogetherStayWithinTheirBound) {
    constexpr int64_t kEach = 100000;
    constexpr int64_t kTotal = 150000;
    const std::string body(80000, 'a');
    const auto head = headOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const auto chunk = [](const std::string& bytes) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", bytes.size());
        return std::string(size) + "\r\n" + bytes + "\r\n";
    };
    // The first body holds 80,000 bytes when it stops for a while.
    ScriptedSource first(chunk(body) + chunk("b") + "0\r\n\r\n", chunk(body).size());
    auto firstRead = std::async(std::launch::async, [&] { return readResponseBody(first, head, false, kEach, kTotal); });
    first.waitUntilHolding();
    EXPECT_EQ(responseBytesInFlight(), 80000);

    struct Case {
        const char* what;
        int64_t bodyBytes;
        bool fits;
    };
    const Case cases[] = {
        {"a small body fits beside it", 1000, true},
        {"a second large one does not", 80000, false},
    };
    for (const Case& c : cases) {
        ScriptedSource second(chunk(std::string(static_cast<size_t>(c.bodyBytes), 'c')) + "0\r\n\r\n");
        if (c.fits) {
            EXPECT_EQ(readResponseBody(second, head, false, kEach, kTotal).size(), static_cast<size_t>(c.bodyBytes))
                << c.what;
        } else {
            try {
                readResponseBody(second, head, false, kEach, kTotal);
                ADD_FAILURE() << c.what << ": read whole";
            } catch (const ResponseTooLarge& error) {
                EXPECT_NE(std::string(error.what()).find("HttpService.max-response-bytes-total"), std::string::npos);
            }
        }
    }
    first.release();
    EXPECT_EQ(firstRead.get(), body + "b");
    EXPECT_EQ(responseBytesInFlight(), 0);
}

TEST(BodyReaderTest, ACodedBodyIsBoundAsItIsDecoded) {
    // A small gzip body that inflates past the limit (a "zip bomb").
    std::ostringstream packed;
    {
        Poco::DeflatingOutputStream deflating(packed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        deflating << std::string(1 << 20, 'z');
        deflating.close();
    }
    ASSERT_LT(packed.str().size(), 10000u);
    ScriptedSource source(packed.str());
    const auto head = headOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_THROW(readResponseBody(source, head, false, 100000, 0), ResponseTooLarge);
    EXPECT_EQ(responseBytesInFlight(), 0);
}
