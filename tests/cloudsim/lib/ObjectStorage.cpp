#include "cloudsim/lib/ObjectStorage.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <istream>
#include <vector>

namespace cloudsim {

namespace {

constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

std::string header(const Poco::Net::HTTPServerRequest& request, const std::string& name) {
    return request.get(name, "");
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string opensslHmacSha1Base64(const std::string& secret, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    std::vector<unsigned char> encoded(4 * ((length + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(encoded.data(), digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
}

void serveObjectPut(CloudSimState& state, std::size_t index, Poco::Net::HTTPServerRequest& request,
                    Poco::Net::HTTPServerResponse& response) {
    StoredObject object;
    object.target = request.getURI();
    for (const auto& field : request) object.headers.emplace_back(field.first, field.second);
    std::istream& in = request.stream();
    char chunk[65536];
    while (in && object.body.size() < kMaxBody) {
        in.read(chunk, sizeof(chunk));
        object.body.append(chunk, static_cast<std::size_t>(in.gcount()));
    }

    std::string keyId;
    std::string secret;
    int scripted = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        keyId = state.objectStore.accessKeyId;
        secret = state.objectStore.secretAccessKey;
        scripted = state.objectStore.status;
    }

    std::vector<std::string>& problems = object.problems;
    const std::string contentType = header(request, "Content-Type");
    if (contentType != "application/octet-stream") problems.push_back("Content-Type " + contentType);
    if (header(request, "Content-Length") != std::to_string(object.body.size())) {
        problems.push_back("Content-Length " + header(request, "Content-Length") + " for " +
                           std::to_string(object.body.size()) + " bytes");
    }
    std::string date = header(request, "x-amz-date");
    if (date.empty()) {
        date = header(request, "Date");
        // The store compares the date with its clock, in GMT.
        if (!endsWith(date, " GMT")) problems.push_back("Date not in GMT: " + date);
    }
    if (date.empty()) problems.push_back("no Date or x-amz-date");
    const std::string expected = "AWS " + keyId + ":" +
                                 opensslHmacSha1Base64(secret, "PUT\n\n" + contentType + "\n" + date + "\n" +
                                                                   object.target);
    object.signatureValid = header(request, "Authorization") == expected;
    if (!object.signatureValid) problems.push_back("signature does not match");

    const int status = scripted != 0 ? scripted : (problems.empty() ? 200 : 403);
    object.answeredStatus = status;
    const std::string body =
        status == 403 ? "<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>" + keyId +
                            "</AWSAccessKeyId></Error>"
                      : "";
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ConnectionRecord& record = state.records[index];
        record.answeredStatus = status;
        record.note = status == 200 ? "object stored, " + std::to_string(object.body.size()) + " bytes"
                                    : joinProblems(object.problems);
        state.objectStore.objects.push_back(std::move(object));
    }
    state.changed.notify_all();
    state.announce(index);
    const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
    response.setStatusAndReason(code, Poco::Net::HTTPResponse::getReasonForStatus(code));
    response.setKeepAlive(false);
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send().write(body.data(), static_cast<std::streamsize>(body.size())).flush();
}

} // namespace cloudsim
