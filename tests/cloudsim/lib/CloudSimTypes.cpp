#include "cloudsim/lib/CloudSimTypes.h"

#include <Poco/String.h>

namespace cloudsim {

std::string ConnectionRecord::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Poco::icompare(key, name) == 0) {
            return value;
        }
    }
    return {};
}

bool ConnectionRecord::hasHeader(const std::string& name) const {
    for (const auto& entry : headers) {
        if (Poco::icompare(entry.first, name) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<RecordedFrame> ConnectionRecord::dataFrames() const {
    std::vector<RecordedFrame> data;
    for (const RecordedFrame& frame : frames) {
        if (frame.opcode() == 0x1 || frame.opcode() == 0x2 || frame.opcode() == 0x0) {
            data.push_back(frame);
        }
    }
    return data;
}

std::string joinProblems(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) {
        text += (text.empty() ? "" : "; ") + problem;
    }
    return text;
}

} // namespace cloudsim
