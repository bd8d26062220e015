#include "agentlib/net/WebSocketUpgradeRequest.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPMessage.h>

#include "agentlib/core/Assert.h"

std::string upgradeMethodText(HttpRequest::Method method) {
    switch (method) {
        case HttpRequest::METHOD_CONNECT: return Poco::Net::HTTPRequest::HTTP_CONNECT;
        case HttpRequest::METHOD_DELETE: return Poco::Net::HTTPRequest::HTTP_DELETE;
        case HttpRequest::METHOD_GET: return Poco::Net::HTTPRequest::HTTP_GET;
        case HttpRequest::METHOD_HEAD: return Poco::Net::HTTPRequest::HTTP_HEAD;
        case HttpRequest::METHOD_OPTIONS: return Poco::Net::HTTPRequest::HTTP_OPTIONS;
        case HttpRequest::METHOD_POST: return Poco::Net::HTTPRequest::HTTP_POST;
        case HttpRequest::METHOD_PUT: return Poco::Net::HTTPRequest::HTTP_PUT;
        case HttpRequest::METHOD_TRACE: return Poco::Net::HTTPRequest::HTTP_TRACE;
        default: break;
    }
    ACTOR_ASSERT(false);
    return {};
}

std::string upgradeVersionText(HttpProtocol protocol) {
    switch (protocol) {
        case HTTP_1_0: return Poco::Net::HTTPMessage::HTTP_1_0;
        case HTTP_1_1: return Poco::Net::HTTPMessage::HTTP_1_1;
        default: break;
    }
    ACTOR_ASSERT(false);
    return {};
}

std::string upgradeTarget(const Poco::URI& uri) {
    const std::string& path = uri.getPath();
    return path.empty() ? "/" : path;
}

std::shared_ptr<Poco::Net::HTTPRequest> makeUpgradeRequest(const HttpRequest& description, const std::string& user,
                                                           const std::string& password) {
    const Poco::URI uri(description.uri());
    auto request = std::make_shared<Poco::Net::HTTPRequest>(upgradeMethodText(description.method()),
                                                            upgradeTarget(uri),
                                                            upgradeVersionText(description.protocol()));
    for (const StringStringPair& header : description.headers()) request->add(header.key(), header.value());
    if (!user.empty()) Poco::Net::HTTPBasicCredentials(user, password).authenticate(*request);
    return request;
}
