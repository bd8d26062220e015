#pragma once
// Reads the body that follows a response head, framed as HTTP/1.1 frames it
// (none for HEAD, 1xx, 204 and 304; chunked; Content-Length; or up to the
// end of the connection), into one string of at most a given size. A body
// that ends early, a malformed chunk and a body over the size are errors,
// never a short body; the connection is left at the end of this response.

#include <Poco/Net/HTTPResponse.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class NonBlockingConnect;

// The body would pass the size limit; nothing of it is kept.
class ResponseTooLarge : public std::runtime_error {
public:
    ResponseTooLarge() : std::runtime_error("response too large") {}
    explicit ResponseTooLarge(const std::string& text) : std::runtime_error(text) {}
};

// A body's share of the bound on all bodies: counted until the last copy of
// it is dropped.
using ResponseBodyShare = std::shared_ptr<const void>;

// `headRequest`: the request was HEAD, so no body follows whatever the head
// says. `maxBytes` 0 or less: no limit. `maxTotalBytes` bounds the bodies
// held by all sessions of the process together (0 or less: no bound): while
// they are read, and, when `keepShare` is given, for as long as the caller
// keeps the share it is handed there (until the body has left the process).
// Transfer codings gzip and deflate before or without chunked are decoded
// within the same limits; any other coding is refused. Malformed framing
// throws Poco::Net::MessageException (a coding that does not decode names
// the coding); socket errors and time-outs come as Poco's.
std::string readResponseBody(NonBlockingConnect& source, const Poco::Net::HTTPResponse& head, bool headRequest,
                             int64_t maxBytes, int64_t maxTotalBytes = 0, ResponseBodyShare* keepShare = nullptr);

// Bytes of bodies being read or kept right now, process-wide.
int64_t responseBytesInFlight();
