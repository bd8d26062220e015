#pragma once
// The one error of the configuration storages: a missing key, a value that is
// not an integer, or a key or value that cannot be stored.

#include <stdexcept>
#include <string>

class StorageException : public std::runtime_error {
public:
    explicit StorageException(const std::string& detail)
        : std::runtime_error("StorageException: " + detail) {}
};
