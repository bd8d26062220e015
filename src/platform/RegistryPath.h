#pragma once
// Key paths such as "HKEY_LOCAL_MACHINE\Software\Kesto\Agent\1.0": components
// separated by backslashes, compared without regard to ASCII case.
//
// On disk each component becomes one folder name: lower-cased, then
// percent-encoded for '/', '%', control bytes and a leading '.', so that no
// component (a tenant domain from outside, say) can name "..", climb out of
// the store or collide with the key's own dot-files.

#include <string>
#include <vector>

// The components of a key path. Throws RegistryException (EINVAL) for an
// empty path or an empty component, ENAMETOOLONG for a component whose folder
// name would not fit.
std::vector<std::string> splitRegistryPath(const std::string& keyPath);

// The folder name of one component.
std::string encodeRegistryComponent(const std::string& component);

// The inverse of the encoding (lower-cased spelling).
std::string decodeRegistryComponent(const std::string& folderName);

// The relative folder of a key ("hkey_local_machine/software/kesto/...").
std::string registryRelativeFolder(const std::string& keyPath);

// The same key path with a child appended.
std::string registryChildPath(const std::string& keyPath, const std::string& child);
