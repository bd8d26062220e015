#include "agentlib/core/StorageMemFile.h"

#include <sstream>

#include "agentlib/core/StaticFiles.h"

StorageMemFile::StorageMemFile(const std::string& staticFileName, bool noLoad) {
    if (noLoad) {
        return;
    }
    std::string text;
    readStaticFile(staticFileName, text);
    std::istringstream in(text);
    read(in);
}
