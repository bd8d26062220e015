#pragma once
// Where a release and its detached signature are downloaded from:
// <base>/<version>/<arch>/<target>, and the same with ".sig".

#include <string>

// The architecture part: releaseTarget() ("<compiler>-<arch>"), or
// "ReleaseManager.kesto-arch-override" when that names the compiler too (an
// override of the bare architecture is ignored).
std::string releaseArch();

// The release URL of `version` under `baseUrl`; `target` is the file name
// the release is stored under ("ReleaseManager.target-override" replaces it
// in the URL only). Throws std::invalid_argument for a version or target
// that is not a plain relative name, and for an empty base URL.
std::string releaseUrl(const std::string& baseUrl, const std::string& version, const std::string& target);
std::string signatureUrl(const std::string& baseUrl, const std::string& version, const std::string& target);
