#pragma once
// The service host's blocking HTTP exchanges with the tenant and the
// recovery-script server (provisioning, machine ping, sky-hook), one way:
// - one connection per request, asking the peer to close it afterwards;
// - one deadline per request, from the connect (through the proxy and the
//   TLS handshake) to the answer's last byte: a peer that trickles or stays
//   silent holds the thread no longer, and a stopping process ends it;
// - HTTPS verifies the server against the built-in CA bundle and the host
//   name; the proxy is the configured one unless the caller sets another;
// - one redirect rule (below) for the callers that follow redirects.
//
// The redirect rule. Only 303 and 308 are redirects; "Location" is taken
// relative to the URL that answered, and the number followed is bounded. A
// hop is refused when it
// - uses a scheme other than http and https;
// - goes from https to plain http;
// - is plain http in an exchange with credentials, other than to a loopback
//   host or the test tenant (tests and the test tenant run without TLS);
// - would carry a request body to a host the credentials may not go to.
// The credentials go only to the first URL's port, on its host or on another
// host of its domain (a name of three labels or more: "eu1.kesto.example"
// for "abc.kesto.example"); a request without a body to any other host goes
// without them.

#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Poco::Net {
class HTTPClientSession;
class HTTPRequest;
}  // namespace Poco::Net

// What may happen to one hop of an exchange.
struct HopPolicy {
    bool allowed = true;
    bool sendCredentials = true;
    std::string refusal;  // why not, when not allowed
};

// The rule above for the request to `next`: `first` is the exchange's first
// URL, `previous` the URL that answered with the redirect (equal to `next`
// for the first request), `credentials` whether the exchange has any.
HopPolicy hopPolicy(const Poco::URI& first, const Poco::URI& previous, const Poco::URI& next, bool credentials);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

struct HttpExchange {
    std::string method = "GET";
    Poco::URI uri;
    // Sent chunked, on every request of the exchange, when not empty.
    std::string body;
    // The headers of every request.
    std::function<void(Poco::Net::HTTPRequest&)> headers;
    // The credentials, set after the headers on the requests that may carry
    // them; none when empty.
    std::function<void(Poco::Net::HTTPRequest&)> credentials;
    // Sets the session's proxy; the configured proxy when empty.
    std::function<void(Poco::Net::HTTPClientSession&)> proxy;
    // Without it a redirect is an answer like any other.
    bool followRedirects = false;
    // Redirects followed at most; the next one ends the exchange.
    int maxRedirects = 0;
    // Each request's deadline in ms; none when <= 0.
    int64_t limitMs = 0;
    // Names the deadline in its Poco::TimeoutException ("Timeout: " + what).
    const char* what = "HTTP exchange";
    // The largest answer body kept.
    std::size_t maxBodyBytes = 1 << 20;
};

struct HttpAnswer {
    enum class End { Answered, Refused, TooManyRedirects };
    End end = End::Answered;
    // Answered: the URL that answered; Refused: the URL refused;
    // TooManyRedirects: the redirect not followed.
    Poco::URI uri;
    int redirects = 0;
    std::string refusal;
    int status = 0;
    std::string reason;
    // Read for a 2xx answer only; empty and tooLarge set when it was longer
    // than maxBodyBytes.
    std::string body;
    bool tooLarge = false;
};

// Runs the exchange. Throws what the connection, TLS or HTTP client throws,
// Poco::TimeoutException when the deadline ended a request, and
// Poco::NotFoundException for a redirect without "Location".
HttpAnswer exchangeHttp(const HttpExchange& exchange);
