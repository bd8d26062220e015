#pragma once
// Puts one local file (a log archive, a crash dump) into the log bucket of
// the cloud object store with a signed HTTPS PUT, under
// <bucket>/<tenant>/<agent id>/<build>/<file name>. Blocks the caller for the
// whole transfer. Returns the stored object's URL, or the empty text when
// nothing is known to be stored (upload off, bad path, refused, failed);
// never throws for those.
//
// Settings: "s3-log-bucket" (empty: off), "s3-log-access-key-id" and
// "s3-log-secret-access-key" (either missing: off, said once),
// "domain-prefix", "tenant-url", "agent-id", "build-version",
// "use-amz-date-header".

#include <string>

std::string uploadFileToS3(const std::string& path);

// The object's URL text: the bucket, then the tenant, agent id, build and
// file name, each percent-encoded as one path segment.
std::string logObjectUrl(const std::string& bucket, const std::string& tenant, const std::string& agentId,
                         const std::string& build, const std::string& fileName);

