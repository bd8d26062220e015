#pragma once
// Identification of the machine and the build: what the cloud and the release
// server are told about this collector.

#include <cstdint>
#include <string>

// Seconds since the machine started (suspend time included).
uint64_t uptimeSeconds();

// The toolchain part of the release target name. Linux builds are made with
// g++; the release server picks the download by "<compiler>-<arch>", so the
// value must stay stable for a given toolchain family.
std::string compilerName();

// The architecture this program was compiled for: "x86_64", "arm64", "i686" or "arm".
std::string buildArch();

// The machine's native architecture, named as buildArch names them.
std::string machineArch();

// Maps a uname machine field ("x86_64", "aarch64", "armv7l", "i686", …) to the
// names above; anything unknown gives buildArch().
std::string archNameForMachine(const std::string& unameMachine);

// "" on Linux: executables carry no suffix.
std::string exeSuffix();

// The operating-system product name, e.g. "Debian GNU/Linux 12 (bookworm)".
// Sent to the cloud in a request header, so it is reduced to printable ASCII.
std::string osName();

// PRETTY_NAME of an os-release text (quotes and escapes removed), or NAME and
// VERSION when it has none; empty when neither is present.
std::string osNameFromOsRelease(const std::string& osReleaseText);

// True when the process runs with root's effective user id.
bool isElevated();

// The tenant secret from the running actor's configuration; an absent key
// throws StorageException. Never log the result.
std::string tenantSecret();
