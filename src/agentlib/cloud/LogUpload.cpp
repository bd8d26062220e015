#include "agentlib/cloud/LogUpload.h"

#include "agentlib/cloud/TenantUrl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <fstream>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "agentlib/cloud/S3Authorization.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/ProxyConfig.h"

namespace {

// Of a refusal's body, only this much reaches the log.
constexpr std::streamsize kMaxLoggedBody = 4096;

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The whole text as one path segment: a "/", "?", "#" or blank of a file or
// tenant name can neither split the key nor break the signed target.
std::string segment(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string fileNameOf(const std::string& path) {
    const std::string::size_type cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string tenantPart() {
    const std::string prefix = getConfigStringOr("domain-prefix");
    if (!prefix.empty()) return prefix;
    const std::string tenantUrl = getConfigStringOr("tenant-url");
    if (!tenantUrl.empty()) return replaceTenantPrefix(tenantUrl.c_str(), "");
    return "no-tenant";
}

void wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

std::string withoutKeyId(std::string text, const std::string& keyId) {
    if (keyId.empty()) return text;
    for (std::string::size_type at = text.find(keyId); at != std::string::npos; at = text.find(keyId, at)) {
        text.replace(at, keyId.size(), "<access key id>");
    }
    return text;
}

// Both parts of the credential, or false (said once per process) when the
// deployment configured none.
bool readCredential(std::string& keyId, std::string& secret) {
    static std::atomic<bool> told{false};
    keyId = getConfigStringOr("s3-log-access-key-id");
    secret = getConfigStringOr("s3-log-secret-access-key");
    if (!keyId.empty() && !secret.empty()) return true;
    wipe(secret);
    if (!told.exchange(true)) {
        log(6, "Log upload is off: s3-log-access-key-id and s3-log-secret-access-key are not both set");
    }
    return false;
}

std::string upload(const std::string& path, const std::string& bucket, const std::string& keyId,
                   const std::string& secret) {
    const std::string tenant = tenantPart();
    std::string agentId = getConfigStringOr("agent-id");
    if (agentId.empty()) agentId = "no-agent-id";
    Poco::File file(path);
    if (!file.isFile() || !file.canRead()) {
        log(3, "Path is not a regular, readable file: " + path);
        return "";
    }
    const std::string name = fileNameOf(path);
    if (name.empty()) {
        log(3, "Attempt to upload invalid path: " + path);
        return "";
    }
    const std::string objectUrl = logObjectUrl(bucket, tenant, agentId, config().getString("build-version"), name);
    // The bucket alone is parsed: parsing the whole URL would decode the
    // escaped segments again, and the target sent must be the one signed.
    const Poco::URI bucketUri(bucket);
    Poco::Net::HTTPSClientSession session(bucketUri.getHost(), bucketUri.getPort(), clientContextVerifying());
    applyProxyConfig(session);

    std::string target;
    Poco::URI::encode(bucketUri.getPath(), "?#", target);
    target += objectUrl.substr(bucket.size());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/octet-stream");
    request.setContentLength64(static_cast<Poco::Int64>(file.getSize()));
    request.set("User-agent", defaultUserAgent());
    const std::time_t now = std::time(nullptr);
    std::string date;
    if (getConfigIntOr("use-amz-date-header", 0) != 0) {
        date = Auth::s3AmzDate(now);
        request.set("x-amz-date", date);
    } else {
        date = Auth::s3HttpDate(now);
        request.set("Date", date);
    }
    Auth::s3Authorization(request, date, keyId, secret);

    std::ifstream body(path, std::ios::binary);
    if (!body) throw Poco::OpenFileException(path);
    std::ostream& out = session.sendRequest(request);
    Poco::StreamCopier::copyStream64(body, out);
    Poco::Net::HTTPResponse response;
    std::istream& answer = session.receiveResponse(response);
    const int status = static_cast<int>(response.getStatus());
    // Only a 2xx says the object is stored; a redirect or refusal leaves the
    // caller's file in place for a later attempt.
    if (status >= 200 && status < 300) return objectUrl;
    log(3, "upload to " + objectUrl + " failed with code " + std::to_string(status));
    if (logLevel() >= 6) {
        std::string said(static_cast<std::size_t>(kMaxLoggedBody), '\0');
        answer.read(said.data(), kMaxLoggedBody);
        said.resize(static_cast<std::size_t>(answer.gcount()));
        log(6, "server said " + withoutKeyId(said, keyId));
    }
    return "";
}

} // namespace

std::string logObjectUrl(const std::string& bucket, const std::string& tenant, const std::string& agentId,
                         const std::string& build, const std::string& fileName) {
    return bucket + "/" + segment(tenant) + "/" + segment(agentId) + "/" + segment(build) + "/" + segment(fileName);
}

std::string uploadFileToS3(const std::string& path) {
    const std::string bucket = getConfigStringOr("s3-log-bucket");
    if (bucket.empty()) return "";
    std::string keyId;
    std::string secret;
    if (!readCredential(keyId, secret)) return "";
    std::string result;
    try {
        result = upload(path, bucket, keyId, secret);
    } catch (const Poco::Exception& error) {
        log(3, "s3 upload failed due to exception: " + error.displayText() + " (" + std::to_string(error.code()) + ")");
    } catch (const std::exception& error) {
        log(3, std::string("s3 upload failed due to exception: ") + error.what() + " (0)");
    }
    wipe(secret);
    return result;
}
