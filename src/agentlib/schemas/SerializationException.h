#pragma once
// Thrown when a message cannot be turned into bytes. Decoding failures are
// results, never exceptions: they come from outside input.

#include <stdexcept>
#include <string>

class SerializationException : public std::runtime_error {
public:
    explicit SerializationException(const std::string& detail)
        : std::runtime_error("Serialization exception: " + detail) {}
};
