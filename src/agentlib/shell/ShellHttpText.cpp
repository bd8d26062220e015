#include "agentlib/shell/ShellHttpText.h"

#include <Poco/Net/HTTPResponse.h>

#include "agentlib/net/OidUtils.h"

namespace {

// More than a screen of body is for a file, not for the shell's output.
constexpr std::size_t kShownBodyBytes = 4096;

const char* exceptionKind(HttpException::Type type) {
    switch (type) {
    case HttpException::HTTP_CONNECTION: return "the connection failed";
    case HttpException::HTTP_CONNECTION_ATTEMPT_FAILED: return "could not connect";
    case HttpException::HTTP_REQUEST_TIMEOUT: return "no answer in time";
    }
    return "error";
}

}  // namespace

std::string httpResponseText(const HttpResponse& response) {
    const auto status = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(response.status());
    std::string text = "HTTP " + std::to_string(response.status()) + " " +
                       Poco::Net::HTTPResponse::getReasonForStatus(status);
    if (!response.has_entity()) return text + ": no body";
    const HttpEntity& entity = response.entity();
    const std::string& body = entity.data();
    text += ": " + std::to_string(body.size()) + " bytes of " + entity.content_type().main_type() + "/" +
            entity.content_type().sub_type();
    if (body.empty() || !isPrintableOctets(body)) return text;
    text += "\n" + body.substr(0, kShownBodyBytes);
    if (body.size() > kShownBodyBytes) text += "\n... (" + std::to_string(body.size() - kShownBodyBytes) + " more bytes)";
    return text;
}

std::string httpFailureText(const std::string& uri, const std::string& kind, const std::string& detail) {
    std::string text = "http request to " + uri + " failed: " + kind;
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

std::string httpExceptionText(const std::string& uri, const HttpException& exception) {
    return httpFailureText(uri, exceptionKind(exception.type()), exception.message());
}
