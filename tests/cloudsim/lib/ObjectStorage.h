#pragma once
// The test cloud's object store: a PUT of a log object is checked the way
// the store does (the AWS-style signature recomputed here with OpenSSL's own
// HMAC-SHA1, never the collector's code), recorded, and answered with 200,
// 403 or the scripted status.

#include <cstddef>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

// base64(HMAC-SHA1(secret, text)), 28 characters.
std::string opensslHmacSha1Base64(const std::string& secret, const std::string& text);

void serveObjectPut(CloudSimState& state, std::size_t index, Poco::Net::HTTPServerRequest& request,
                    Poco::Net::HTTPServerResponse& response);

} // namespace cloudsim
