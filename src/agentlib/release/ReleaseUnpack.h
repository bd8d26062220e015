#pragma once
// Unpacking a verified release archive into a fresh folder. The archive is
// signed, but a signing mistake must still not write outside the folder or
// fill the disk: every entry is checked before anything is written (a plain
// relative name, no symbolic link, not encrypted, declared sizes within the
// cap), and the bytes actually inflated are counted against the same cap.

#include <cstdint>
#include <string>
#include <vector>

namespace ReleaseUnpack {

// Unpacks `archive` (a zip) into the existing folder `folder`; throws
// std::runtime_error "decompression failure: <reason>" when an entry is
// refused, the archive is damaged, or more than `maxBytes` would be
// written. What was written before the failure stays: the caller removes
// the folder.
void unpackZip(const std::string& archive, const std::string& folder, uint64_t maxBytes);

// The names of the archive's central-directory entries that a Unix zip
// marks as symbolic links. Throws std::runtime_error for a central
// directory that does not fit the archive.
std::vector<std::string> symlinkEntries(const std::string& archive);

// An entry name that stays inside the folder it is unpacked into.
bool isSafeEntryName(const std::string& name);

} // namespace ReleaseUnpack
