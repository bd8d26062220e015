#include "agentlib/net/WebSocketRedirects.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>

void WebSocketRedirects::checkLimit(const std::string& url) const {
    if (m_count > m_limit) throw Poco::TooManyURIRedirectsException(url);
}

Poco::URI WebSocketRedirects::follow(const Poco::URI& current, const std::string& location) {
    ++m_count;
    Poco::URI next(current);
    next.resolve(location);
    const bool wasSecure = Poco::icompare(current.getScheme(), "https") == 0 ||
                           Poco::icompare(current.getScheme(), "wss") == 0;
    const bool isPlain = Poco::icompare(next.getScheme(), "http") == 0 ||
                         Poco::icompare(next.getScheme(), "ws") == 0;
    if (wasSecure && isPlain) {
        throw Poco::Net::WebSocketException("Refused redirection from https to http", location,
                                            Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    return next;
}
