#pragma once
// The request signature of the log bucket's object store: HMAC-SHA1 under the
// secret access key over the method, the content type, the date text and the
// request target, sent as "Authorization: AWS <key id>:<base64 signature>".

#include <ctime>
#include <string>

namespace Poco::Net {
class HTTPRequest;
}

namespace Auth {

// The text the signature covers, for a request that already holds its
// method, target and "Content-Type".
std::string s3StringToSign(const Poco::Net::HTTPRequest& request, const std::string& date);

// Sets the request's "Authorization" header.
void s3Authorization(Poco::Net::HTTPRequest& request, const std::string& date, const std::string& accessKeyId,
                     const std::string& secretAccessKey);

// The date texts of the two header forms, both in GMT: "x-amz-date"
// ("20260102T030405Z") and "Date" ("Fri, 02 Jan 2026 03:04:05 GMT").
// Independent of the process locale.
std::string s3AmzDate(std::time_t seconds);
std::string s3HttpDate(std::time_t seconds);

} // namespace Auth
