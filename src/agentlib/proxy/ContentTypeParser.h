#pragma once
// A device's Content-Type value split into media type and parameters for the
// v1 response's entity.

#include <string>

#include "agent/v1/http.pb.h"

// Throws HttpWorkerBase::BadResponse ("content-type", value) for a parameter
// without "=".
void parseHttpContentType(const std::string& value, HttpContentType& contentType);
