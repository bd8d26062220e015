#include "agentlib/core/ChaosTrace.h"

#include <Poco/JSON/Object.h>

#include <sstream>

ChaosTraceRecord::ChaosTraceRecord(std::string tenantWorker_, std::string tableName_,
                                   std::vector<std::string> fields_, std::string originalValue_,
                                   std::string valueUsed_, int32_t nature_)
    : nature(nature_),
      tenantWorker(std::move(tenantWorker_)),
      tableName(std::move(tableName_)),
      fields(std::move(fields_)),
      originalValue(std::move(originalValue_)),
      valueUsed(std::move(valueUsed_)) {}

namespace {
std::string natureText(int32_t nature) {
    switch (nature) {
        case 0: return "randomize";
        case 1: return "clear";
        case 2: return "drop";
        default: return "[" + std::to_string(nature) + "]";
    }
}
}  // namespace

std::string chaosTraceJson(const ChaosTraceRecord& r) {
    // Poco's Object keeps members sorted by name and stringifies compactly.
    Poco::JSON::Object obj;
    obj.set("tenantWorker", r.tenantWorker);
    obj.set("tableName", r.tableName);
    obj.set("field", r.fieldIndex < r.fields.size() ? r.fields[r.fieldIndex] : std::string("value"));
    obj.set("originalValue", r.originalValue);
    obj.set("valueUsed", r.valueUsed);
    obj.set("nature", natureText(r.nature));
    obj.set("randomize", r.randomize);
    obj.set("clear", r.clear);
    obj.set("drop", r.drop);
    std::ostringstream out;
    obj.stringify(out);
    return out.str();
}
