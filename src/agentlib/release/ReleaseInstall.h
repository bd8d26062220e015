#pragma once
// The install folder's side of an upgrade: the names a release may come
// with, switching the agent's executable link to a new release's binary
// (with the previous one kept as "<link>.old" and put back on failure), and
// the purge of old release folders.

#include <string>

namespace ReleaseInstall {

// A version as it becomes a folder name: letters, digits, '.', '_', '+',
// '-', starting with a letter or digit, never "..". The cloud sends it.
bool isValidVersion(const std::string& version);

// "ReleaseManager.unzip-path" and the target: a relative path of plain
// names (no "..", not absolute); the empty unzip path is valid.
bool isRelativeSubPath(const std::string& path);

// Points `link` at `binary`: the binary is made 0755, the link's previous
// file moved to "<link>.old", the new link made and read back. False (with
// the previous file back in place) when any step fails.
bool installLinks(const std::string& link, const std::string& binary);

// One line per path below `path` (itself included), with " -> " and the
// target for links, recursively.
std::string listInstallDir(const std::string& path);

// Removes the folders of old releases in `installDir` named
// "<base>-<20YY.MM-…>" or "<base>-<….git.<hex>>", except those of `keep`
// and `running`; everything else stays. Off when
// "ReleaseManager.purge-old-versions" is 0.
void purgeReleases(const std::string& installDir, const std::string& base, const std::string& keep,
                   const std::string& running);

} // namespace ReleaseInstall
