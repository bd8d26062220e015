#pragma once
// 16-bit text (UTF-16 code units, as SMB replies and diagnostics carry it)
// cut to 8 bits per unit. No character conversion: ASCII survives, the rest
// is truncated, as the readers of these texts expect.

#include <string>

std::string narrow(const std::u16string& text);
