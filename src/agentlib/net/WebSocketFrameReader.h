#pragma once
// The frames a WebSocket server sends to this client, read one whole message
// at a time. A message the server split into continuation frames comes out
// whole or not at all; control frames may arrive between its fragments and
// come out on their own. What RFC 6455 forbids a server (masked frames,
// reserved bits without an extension, unknown opcodes, fragmented or long
// control frames) is refused with the status the client closes with.
//
// Plain C++ on the bytes received so far, so that a reader that must never
// wait and a fuzzer's buffer feed it alike: nextFrame cuts a whole frame out
// of them, or says that none is there yet.

#include <cstddef>
#include <cstdint>
#include <string>

class WebSocketFrameReader {
public:
    enum class Kind {
        Message,  // a data message, whole, in the caller's buffer
        Control,  // a ping, pong or close frame, its payload in the caller's buffer
        End,      // the stream ended (within a frame or between frames)
        Refused,  // the server broke the protocol; close with `closeCode`
        NoFrameYet,  // no whole frame in the bytes given
    };

    struct Result {
        Kind kind = Kind::End;
        // FIN and opcode: of a message's first frame, or of the control frame.
        int flags = 0;
        size_t length = 0;
        uint16_t closeCode = 0;
        std::string reason;
        // Bytes taken from the front of those given (the frames handed out
        // and the fragments kept), also with NoFrameYet.
        size_t consumed = 0;
    };

    static constexpr uint16_t kProtocolError = 1002;
    static constexpr uint16_t kMessageTooBig = 1009;
    static constexpr size_t kMaxControlPayload = 125;

    // The next message or control frame from `bytes` (what was received and
    // not consumed yet), into `buffer` of `capacity` bytes, which is also the
    // largest message taken; NoFrameYet when they hold no whole frame.
    Result nextFrame(const char* bytes, size_t size, char* buffer, size_t capacity);
    // Whether nextFrame on these bytes would give anything but NoFrameYet.
    bool frameReady(const char* bytes, size_t size, size_t capacity) const;

    // The largest frame header: 2 bytes, 8 of length, 4 of mask.
    static constexpr size_t kMaxHeaderBytes = 14;

    // Bytes of a message whose last fragment has not come yet.
    size_t pendingBytes() const { return m_partial.size(); }

private:
    struct Header {
        int flags = 0;
        bool masked = false;
        uint64_t length = 0;
    };

    // The header at the front of `bytes`: its size, 0 while incomplete.
    static size_t parseHeader(const char* bytes, size_t size, Header& header);
    // The refusal the header draws before its payload is read, in a reader
    // that is (or is not) inside a message of `partial` bytes so far.
    static bool refuses(const Header& header, size_t capacity, bool inMessage, size_t partial, Result& refusal);
    static Result refuse(uint16_t code, std::string reason);
    // Where an accepted frame's payload goes: the caller's buffer, the
    // control scratch, or the end of the message in progress.
    char* payloadTarget(const Header& header, char* buffer, char* control);
    // Ends a frame whose payload is in place: true with the result for a
    // control frame or a whole message, false after a non-final fragment.
    bool finish(const Header& header, char* buffer, const char* control, size_t capacity, Result& result);

    // The fragments so far of a message in progress, and its first frame's flags.
    std::string m_partial;
    int m_partialFlags = 0;
    bool m_inMessage = false;
};
