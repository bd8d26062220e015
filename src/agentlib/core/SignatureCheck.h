#pragma once
// Detached signatures of code and files that come from outside (release
// downloads, the recovery script, a pending replacement executable): RSA,
// PKCS #1 v1.5 over the SHA-512 digest of the exact bytes, the form that
// `openssl dgst -sha512 -sign` writes. Nothing fetched is run or installed
// unless one of these calls said yes.
//
// Every call answers false (with the reason in `why` when given) for a key
// that does not parse, is not RSA or is shorter than 2048 bits, a signature
// whose length is not the key's modulus length (empty, truncated, padded),
// data that cannot be read, and a signature that does not match. None throws.

#include <cstddef>
#include <istream>
#include <string>

// Signatures longer than this (an 8192-bit key's) are refused before reading.
constexpr std::size_t kMaxSignatureBytes = 1024;

bool verifySignature(const std::string& publicKeyPem, const std::string& data, const std::string& signature,
                     std::string* why = nullptr);
bool verifySignature(const std::string& publicKeyPem, std::istream& data, const std::string& signature,
                     std::string* why = nullptr);
// Reads the file in large blocks without buffering it whole.
bool verifyFileSignature(const std::string& publicKeyPem, const std::string& path, const std::string& signature,
                         std::string* why = nullptr);

// The bytes of a detached signature file ("<file>.sig"); false with the
// reason when it is missing, unreadable or longer than kMaxSignatureBytes.
bool readSignatureFile(const std::string& path, std::string& signature, std::string* why = nullptr);

// The PEM text of one of the embedded public keys ("pubkey", "pubkey_prev");
// empty when the build holds no such file.
std::string embeddedPublicKey(const std::string& staticFileName);
