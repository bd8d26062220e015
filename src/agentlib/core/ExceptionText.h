#pragma once
// The text of a caught exception, for a log line or a failure message.

#include <exception>
#include <string>

// what() of a std::exception; `unknown` for anything else.
std::string exceptionText(std::exception_ptr error, const std::string& unknown);
