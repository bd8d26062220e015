#pragma once
// Texts and headers of HTTP exchanges.

#include <string>

#include "agent/v1/http.pb.h"

namespace Poco::Net {
class HTTPResponse;
}

// "<status> <explanation>" for a cloud response of status 300 or more: 404
// tenant not found, 500 tenant is not started or agent secret mismatch, 401
// agent secret mismatch, else the reason phrase. A lower status fails the
// actor assertion.
std::string httpErrorText(Poco::Net::HTTPResponse const& response);

// Appends "Authorization: Basic base64(user:password)" to the request's headers.
void basicAuthorization(HttpRequest& request, std::string const& user, std::string const& password);
