#pragma once
// Files and folders the services act on as root (the install folder with
// their executables, the log folder with extra.conf) must be writable by
// root alone: owned by root (or by the running user, for unprivileged test
// runs) with no write bit for group or others.

#include <string>

#include <sys/stat.h>

// "" when the entry may be trusted, else why not ("writable by group or others").
std::string untrustedReason(const struct stat& st);

// The same for a path (links followed); a missing path gives its error text.
std::string untrustedPathReason(const std::string& path);

// Makes a folder root-owned (when running as root) and removes group and
// other write. Returns 0 or the errno value of the failing step.
int hardenFolder(const std::string& path);
