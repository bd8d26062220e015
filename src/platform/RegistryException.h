#pragma once
// A registry operation that failed: a key that cannot be opened or created, a
// missing value, a value of another type, a store file that cannot be written.
// code() is an errno value (ENOENT for a missing key or value).

#include "agentlib/core/SystemError.h"

class RegistryException : public SystemError {
public:
    RegistryException(const std::string& text, int code) : SystemError(text, code) {}
};

// The errno value of a failure, EIO for exceptions that carry none.
int errorCodeOf(const std::exception& e);
