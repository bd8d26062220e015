#pragma once
// Removal of old files from one folder by name.

#include <string>

// Deletes every entry of directory (not recursive) whose file name matches
// pattern (ECMAScript, whole name): files and empty folders. Returns true
// when every entry was visited; any failure (missing folder, bad pattern, an
// entry that cannot be deleted) stops the sweep there and returns false,
// keeping what was already deleted. Never throws.
bool sweepDirectory(const std::string& directory, const std::string& pattern);
