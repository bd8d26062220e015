#pragma once
// Names that come from the cloud and become host labels, actor names, file
// names and URL parts.

#include <string>

// One DNS label: letters, digits and inner hyphens, 1 to 63 characters.
bool isHostLabel(const std::string& text);
