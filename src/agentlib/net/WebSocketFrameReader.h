#pragma once
// The frames a WebSocket server sends to this client, read one whole message
// at a time. A message the server split into continuation frames comes out
// whole or not at all; control frames may arrive between its fragments and
// come out on their own. What RFC 6455 forbids a server (masked frames,
// reserved bits without an extension, unknown opcodes, fragmented or long
// control frames) is refused with the status the client closes with.
//
// Plain C++ on a byte source, so that it can be fed from a socket or from a
// fuzzer's buffer alike.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class WebSocketFrameReader {
public:
    // Fills `size` bytes at `into`; returns how many, fewer only at the end
    // of the stream. May throw (time-out, reset): the reader stays usable
    // only for the end of the connection then.
    using Source = std::function<size_t(char* into, size_t size)>;

    enum class Kind {
        Message,  // a data message, whole, in the caller's buffer
        Control,  // a ping, pong or close frame, its payload in the caller's buffer
        End,      // the stream ended (within a frame or between frames)
        Refused,  // the server broke the protocol; close with `closeCode`
    };

    struct Result {
        Kind kind = Kind::End;
        // FIN and opcode: of a message's first frame, or of the control frame.
        int flags = 0;
        size_t length = 0;
        uint16_t closeCode = 0;
        std::string reason;
    };

    static constexpr uint16_t kProtocolError = 1002;
    static constexpr uint16_t kMessageTooBig = 1009;
    static constexpr size_t kMaxControlPayload = 125;

    // The next message or control frame, into `buffer` of `capacity` bytes,
    // which is also the largest message taken.
    Result next(const Source& source, char* buffer, size_t capacity);

    // Bytes of a message whose last fragment has not come yet.
    size_t pendingBytes() const { return m_partial.size(); }

private:
    struct Header {
        int flags = 0;
        bool masked = false;
        uint64_t length = 0;
    };

    // false at the end of the stream.
    static bool readHeader(const Source& source, Header& header);
    static Result refuse(uint16_t code, std::string reason);

    // The fragments so far of a message in progress, and its first frame's flags.
    std::string m_partial;
    int m_partialFlags = 0;
    bool m_inMessage = false;
};
