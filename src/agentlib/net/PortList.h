#pragma once
// A configured list of ports ("2055, 6343"), as the flow collector gets it
// from the cloud and the syslog session from "RavlinCollector.udp-ports".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The list split at every ",", each item trimmed of surrounding blanks.
// Empty items are kept ("514," gives "514" and ""); an empty text gives no item.
std::vector<std::string> splitPortList(std::string const& text);

// The port an item names: its leading decimal number (blanks and a "+"
// before it allowed), the text after the digits ignored, so "0514" and
// "514abc" both name 514. Nothing when the item has no leading number or
// the number is no port (0, negative or above 65535): binding port 0 would
// bind an ephemeral port nobody sends to, and a number cut to 16 bits a port
// nobody asked for.
std::optional<uint16_t> portOfItem(std::string const& item);
