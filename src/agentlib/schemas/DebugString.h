#pragma once
// Text renderings of protobuf messages for log lines. Both use process-wide
// printers built once on first use; secrets are printed as "<redacted>"
// (Redaction.h). They change log text only, never wire bytes.

#include <cstdint>
#include <string>

namespace google::protobuf {
class Message;
}

// The text format, one field per line, nested messages indented.
std::string debugString(const google::protobuf::Message& message);

// The text format on one line: fields separated by blanks, the last one also
// followed by a blank. When maxLen > 0 and the text has at least maxLen
// characters it is cut to maxLen - 3 characters followed by "..."; a maxLen
// of 1 to 3 leaves no room for "..." and gives the first maxLen characters.
// maxLen <= 0 never cuts.
std::string shortDebugString(const google::protobuf::Message& message, int32_t maxLen);
