#include "agentlib/cloud/S3Authorization.h"

#include <cstdio>
#include <sstream>

#include <Poco/Base64Encoder.h>
#include <Poco/HMACEngine.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/SHA1Engine.h>

namespace Auth {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm utc(std::time_t seconds) {
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

} // namespace

std::string s3StringToSign(const Poco::Net::HTTPRequest& request, const std::string& date) {
    return request.getMethod() + "\n\n" + request.getContentType() + "\n" + date + "\n" + request.getURI();
}

void s3Authorization(Poco::Net::HTTPRequest& request, const std::string& date, const std::string& accessKeyId,
                     const std::string& secretAccessKey) {
    Poco::HMACEngine<Poco::SHA1Engine> hmac(secretAccessKey);
    hmac.update(s3StringToSign(request, date));
    const Poco::DigestEngine::Digest& digest = hmac.digest();
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
    encoder.close();
    request.set("Authorization", "AWS " + accessKeyId + ":" + text.str());
}

std::string s3AmzDate(std::time_t seconds) {
    const std::tm t = utc(seconds);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string s3HttpDate(std::time_t seconds) {
    const std::tm t = utc(seconds);
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

} // namespace Auth
