#pragma once
// Connecting an HTTP(S) client session on a socket of our own, so that one
// deadline bounds the whole exchange: Poco's own connect makes its socket
// and runs the TLS handshake inside one call, where nothing else can reach
// the descriptor. The steps are those of Poco's session (the configured
// proxy, a CONNECT tunnel for TLS through it, the peer name set before the
// handshake), each on the guarded socket.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <memory>

namespace Poco {
class URI;
}

class ExchangeGuard;

// A client session for the URI (HTTPS with the verifying context, else plain
// HTTP) that connects only through connectSessionWithin: a reconnect of its
// own (Poco retries a failed write on a new connection, and reconnects a
// session that is not kept alive) would run unguarded, so it fails instead.
std::shared_ptr<Poco::Net::HTTPClientSession> makeGuardedClientSession(const Poco::URI& uri);

// The TLS context of an HTTPS session, or null for a plain HTTP session.
Poco::Net::Context::Ptr tlsContextOf(Poco::Net::HTTPClientSession& session);

// True when the session goes through its configured proxy.
bool sessionUsesProxy(const Poco::Net::HTTPClientSession& session);

// The request that asks the session's proxy for a tunnel to the session's
// host and port, with the proxy credentials when the session has them.
Poco::Net::HTTPRequest proxyTunnelRequest(const Poco::Net::HTTPClientSession& session);

// Throws when the proxy's answer to the tunnel request refuses the tunnel.
void checkProxyTunnelAnswer(const Poco::Net::HTTPResponse& answer);

// Asks the proxy at the other end of `socket` (connected, blocking) for a
// tunnel to the session's host and port. The tenant's TLS then runs end to
// end through it: the proxy never sees the request or its token.
void openProxyTunnel(Poco::Net::StreamSocket& socket, Poco::Net::HTTPClientSession& session);

// Makes `socket` the session's connection (HTTPSession::attachSocket is
// protected in Poco 1.11).
void attachSessionSocket(Poco::Net::HTTPClientSession& session, const Poco::Net::StreamSocket& socket);

// Writes the request's head (no body) on the session's connection, with the
// changes the session's sendRequest makes to it (the Host header; through a
// proxy that is not tunnelled, the absolute URI and the proxy credentials),
// but never through the session: a session asked to write answers a failed
// write with a new connection and handshake of its own (Poco retries on a
// session kept alive), which no deadline of the caller's guards. A failed
// write throws; a blocking write whose socket time-out ran out throws
// Poco::TimeoutException.
void writeRequestHead(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request);

// Connects the session within the deadline: name resolution, TCP connect,
// the proxy tunnel and the TLS handshake. The deadline guards the socket
// from its creation; it stays guarded for the request and answer that
// follow, as long as the deadline lives. The session is kept alive, so that
// the request goes out on this connection. Throws Poco::TimeoutException when
// the deadline ended a step, else the step's own error.
void connectSessionWithin(Poco::Net::HTTPClientSession& session, ExchangeGuard& deadline);
