#include "agentlib/proxy/ResponseHead.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <sstream>

namespace {

// Three digits from 1xx on; anything else is no HTTP status, and passing it
// on would give the cloud a response the device never meant.
void checkStatus(const Poco::Net::HTTPResponse& response) {
    const int status = static_cast<int>(response.getStatus());
    if (status < 100 || status > 999) {
        throw Poco::Net::MessageException("invalid response status " + std::to_string(status));
    }
}

}  // namespace

std::string readResponseHead(const std::function<int()>& readByte) {
    std::string head;
    size_t lineStart = 0;
    while (true) {
        const int byte = readByte();
        if (byte < 0) {
            if (head.empty()) throw Poco::Net::NoMessageException();
            throw Poco::Net::MessageException("connection closed within the response head");
        }
        if (head.size() >= kMaxResponseHeadBytes) throw Poco::Net::MessageException("response head too large");
        head.push_back(static_cast<char>(byte));
        if (byte != '\n') continue;
        const size_t lineLength = head.size() - lineStart;
        if (lineLength == 1 || (lineLength == 2 && head[lineStart] == '\r')) {
            // An empty line before the status line is tolerated, as the
            // library does (its parser skips it).
            if (lineStart != 0) return head;
        }
        lineStart = head.size();
    }
}

void readFinalResponseHead(const std::function<int()>& readByte, Poco::Net::HTTPResponse& response) {
    for (int interim = 0;; ++interim) {
        response.clear();
        std::istringstream head(readResponseHead(readByte));
        response.read(head);
        checkStatus(response);
        const int status = static_cast<int>(response.getStatus());
        if (status >= 200 || status == Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) return;
        if (interim >= kMaxInterimResponseHeads) throw Poco::Net::MessageException("too many interim responses");
    }
}

size_t responseHeadEnd(const std::string& bytes, size_t from) {
    // A line end (LF) followed by an empty line (LF or CRLF), as
    // readResponseHead ends a head: CRLF CRLF, LF LF, and the mixed forms.
    const size_t crlf = bytes.find("\n\r\n", from);
    const size_t lf = bytes.find("\n\n", from);
    return std::min(crlf == std::string::npos ? crlf : crlf + 3, lf == std::string::npos ? lf : lf + 2);
}

Poco::Net::HTTPResponse parseTunnelAnswer(const std::string& head) {
    Poco::Net::HTTPResponse answer;
    std::istringstream stream(head);
    answer.read(stream);
    checkStatus(answer);
    return answer;
}
