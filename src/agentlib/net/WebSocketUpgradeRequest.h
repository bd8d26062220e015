#pragma once
// The upgrade request of a generic WebSocket, built from its owner's
// description (method, URI, headers, protocol; the entity is not used).

#include <memory>
#include <string>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include "agent/v1/http.pb.h"

// The method and version texts of the description; PATCH, an unknown method
// or an unknown protocol fail the actor assertion (no owner passes them).
std::string upgradeMethodText(HttpRequest::Method method);
std::string upgradeVersionText(HttpProtocol protocol);

// The request target for `uri`: its path only, without query or fragment;
// "/" when the path is empty.
std::string upgradeTarget(const Poco::URI& uri);

// The request with the description's headers in order and, when `user` is
// not empty, Basic credentials in "Authorization".
std::shared_ptr<Poco::Net::HTTPRequest> makeUpgradeRequest(const HttpRequest& description, const std::string& user,
                                                           const std::string& password);
