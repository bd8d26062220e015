#pragma once
// The identity headers the collector's cloud link sends with its upgrade
// request ("<tenant url>/agents/<agent id>/api"), checked as the cloud
// would read them.

#include <string>
#include <vector>

#include "cloudsim/lib/CloudSimTypes.h"

namespace cloudsim {

// True for a path of the cloud link: "/agents/<id>/api" under any prefix.
bool isCloudLinkPath(const std::string& path);

// One line per missing or malformed identity header; empty when all hold.
std::vector<std::string> cloudLinkHeaderProblems(const ConnectionRecord& record);

} // namespace cloudsim
