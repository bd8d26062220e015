#pragma once
// The watchdog's two endpoints: the recovery script download
// (GET /recovery/<name>, and <name>.sig for its signature; no token, as the
// public download site serves it) and the machine-diagnostics upload
// (POST /agents/ping/{id}.json with the signed token), answered with the
// settings the collector installs as its extra configuration.

#include <cstddef>
#include <string>

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

bool isRecoveryPath(const std::string& path);
bool isMachinePingPath(const std::string& path);

void serveRecoveryDownload(CloudSimState& state, std::size_t index, const ConnectionRecord& record,
                           Poco::Net::HTTPServerResponse& response);
void serveMachinePing(CloudSimState& state, std::size_t index, const ConnectionRecord& record,
                      Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

} // namespace cloudsim
