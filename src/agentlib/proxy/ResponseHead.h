#pragma once
// The heads a device or a proxy answers with, read byte by byte off the
// connection: every interim 1xx head read past, a head the close cuts off
// or one larger than any device sends refused, and a status that is no
// HTTP status (below 100) refused rather than passed on.

#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <functional>
#include <string>

// The library's own limits (100 fields of at most 8 KiB) with room for the
// status line and line ends.
constexpr size_t kMaxResponseHeadBytes = 101 * 8448;
constexpr int kMaxInterimResponseHeads = 16;

// The bytes of one head up to and with its empty line; `readByte` gives the
// next byte, or -1 at the end of the connection. Throws
// Poco::Net::NoMessageException when the connection ends before any byte,
// and Poco::Net::MessageException when it ends within the head or the head
// is too large.
std::string readResponseHead(const std::function<int()>& readByte);

// The final head into `response`: interim 1xx heads (100, 103…) are read
// past, up to kMaxInterimResponseHeads of them; 101 is final. Throws as
// readResponseHead, the library's parser, and MessageException for a status
// below 100.
void readFinalResponseHead(const std::function<int()>& readByte, Poco::Net::HTTPResponse& response);

// Where the head in `bytes` ends (after its empty line, CRLF or bare LF),
// as readResponseHead ends it, looking from `from` on (two bytes before the
// new ones suffice); npos while it goes on.
size_t responseHeadEnd(const std::string& bytes, size_t from);

// A proxy's whole answer head to CONNECT, parsed (throws as the library's
// parser, and MessageException for a status below 100).
Poco::Net::HTTPResponse parseTunnelAnswer(const std::string& head);
