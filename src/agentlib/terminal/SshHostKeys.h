#pragma once
// The host keys the agent has seen, by device address and port: a device's
// key is trusted on first contact and must match afterwards, so that a host
// that takes over a device's address never receives the device's login.
//
// "SshService.host-key-policy": "tofu" (the default: learn unknown devices,
// refuse changed keys), "strict" (refuse unknown devices and changed keys),
// "off" (no check). The keys live in "SshService.known-hosts-file", or, when
// that is empty, in "ssh_known_hosts" of the "install-dir" folder; with
// neither set they are kept for the life of the process only. One line per
// device: "<host:port> SHA256:<base64 of the key's SHA-256>".

#include <string>

namespace SshHostKeys {

enum class Verdict { TRUSTED, LEARNED, UNKNOWN_REFUSED, MISMATCH, CHECK_OFF };

struct Outcome {
    Verdict verdict;
    // The fingerprint on record, for a mismatch.
    std::string known;
    // The file the keys are kept in; "" when only in memory.
    std::string store;
};

// How an operator lets the device in with its new key, for a log line.
std::string acceptNewKeyHint(const std::string& hostPort, const std::string& store);

// "SHA256:" and the unpadded base64 of a 32-byte hash.
std::string fingerprint(const unsigned char* sha256);

// Checks (and, under trust on first use, records) `presented` for `hostPort`.
Outcome check(const std::string& hostPort, const std::string& presented);

// Forgets what the process learned without a file (tests).
void forgetInMemory();

}  // namespace SshHostKeys
