#pragma once
// Patterned lines on the console (standard error through std::clog).

#include <string>

#include "agentlib/core/PocoLogAdapter.h"

class PocoConsoleLog : public PocoLogAdapter {
public:
    explicit PocoConsoleLog(const std::string& pattern);
};
