#pragma once
// The redirections one WebSocket owner follows while it connects: a count
// per chain with the configured limit ("max-uri-redirects"), the next target
// for each Location, and no downgrade from https to http (the upgrade
// request carries a bearer token that must not travel in clear).

#include <cstdint>
#include <string>

#include <Poco/URI.h>

class WebSocketRedirects {
public:
    explicit WebSocketRedirects(uint32_t limit) : m_limit(limit) {}

    // Before each connection attempt: throws Poco::TooManyURIRedirectsException
    // for `url` once more redirections than the limit were followed.
    void checkLimit(const std::string& url) const;

    // Counts one redirection and returns the URI it leads to from `current`.
    // A relative Location is resolved against `current`. A Location that
    // turns https into http throws Poco::Net::WebSocketException; that failure
    // ends the chain like any other connection error.
    Poco::URI follow(const Poco::URI& current, const std::string& location);

    // A new chain: at close, and after a connection error, so that each
    // later attempt may follow up to the limit again.
    void reset() { m_count = 0; }

    uint32_t count() const { return m_count; }
    uint32_t limit() const { return m_limit; }

private:
    uint32_t m_limit;
    uint32_t m_count = 0;
};
