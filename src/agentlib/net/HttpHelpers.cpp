#include "agentlib/net/HttpHelpers.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPResponse.h>

#include <sstream>

#include "agentlib/core/Assert.h"

std::string httpErrorText(Poco::Net::HTTPResponse const& response) {
    if (!(response.getStatus() >= 300)) actorAssert("response.getStatus() >= 300", __FILE_NAME__, __LINE__);
    std::string text = std::to_string(static_cast<int>(response.getStatus())) + " ";
    switch (response.getStatus()) {
        case Poco::Net::HTTPResponse::HTTP_NOT_FOUND:
            return text + "tenant not found";
        case Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR:
            return text + "tenant is not started or agent secret mismatch";
        case Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED:
            return text + "agent secret mismatch";
        default:
            return text + response.getReason();
    }
}

void basicAuthorization(HttpRequest& request, std::string const& user, std::string const& password) {
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder.rdbuf()->setLineLength(0);
    encoder << user << ':' << password;
    encoder.close();
    StringStringPair* header = request.add_headers();
    header->set_key("Authorization");
    header->set_value("Basic " + encoded.str());
}
