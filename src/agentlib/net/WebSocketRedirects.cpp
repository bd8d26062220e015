#include "agentlib/net/WebSocketRedirects.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>

void WebSocketRedirects::checkLimit(const std::string& url) const {
    if (m_count > m_limit) throw Poco::TooManyURIRedirectsException(url);
}

namespace {

bool secureScheme(const Poco::URI& uri) {
    return Poco::icompare(uri.getScheme(), "https") == 0 || Poco::icompare(uri.getScheme(), "wss") == 0;
}

bool plainScheme(const Poco::URI& uri) {
    return Poco::icompare(uri.getScheme(), "http") == 0 || Poco::icompare(uri.getScheme(), "ws") == 0;
}

}  // namespace

Poco::URI WebSocketRedirects::follow(const Poco::URI& current, const std::string& location) {
    ++m_count;
    Poco::URI next(current);
    next.resolve(location);
    // Any scheme the client cannot speak over TLS would get a plain session,
    // and the upgrade request's credentials with it.
    if (secureScheme(current) && plainScheme(next)) {
        throw Poco::Net::WebSocketException("Refused redirection from https to http", location,
                                            Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    if (!secureScheme(next) && !plainScheme(next)) {
        throw Poco::Net::WebSocketException("Refused redirection to scheme " + next.getScheme(), location,
                                            Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    return next;
}
