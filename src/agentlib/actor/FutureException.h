#pragma once
// What Future::result throws for a failed outcome.

#include <stdexcept>
#include <string>

class FutureException : public std::runtime_error {
public:
    // The text is "FutureException: " followed by the failure text.
    explicit FutureException(const std::string& failureText)
        : std::runtime_error("FutureException: " + failureText), m_failureText(failureText) {}

    const std::string& failureText() const { return m_failureText; }

private:
    std::string m_failureText;
};
