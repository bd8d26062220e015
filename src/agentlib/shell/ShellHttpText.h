#pragma once
// The shell's sentences for the HTTP worker's answers: what a person reads
// after `http` or `httpPost`, in place of the answer's message dump.

#include <string>

#include "agent/v1/http.pb.h"

// "HTTP 404 Not Found: 153 bytes of text/html" and, for text, the body
// (cut after a few kilobytes).
std::string httpResponseText(const HttpResponse& response);

// "http request to http://127.0.0.1:8080/ failed: the connection failed
// (Connection refused)"; an empty detail leaves the parentheses out.
std::string httpFailureText(const std::string& uri, const std::string& kind, const std::string& detail);

// The worker's exception in the same sentence.
std::string httpExceptionText(const std::string& uri, const HttpException& exception);
