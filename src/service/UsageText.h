#pragma once
// The command line's usage text, 27 lines.

#include <string>

// The build's version ("release-YYYY-wWW.git.<8 hex>"), fixed when built.
std::string buildVersion();

std::string usageText();
void printUsage();
