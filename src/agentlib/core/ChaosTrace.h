#pragma once
// The line format of the "chaostrace" log channel: one altered data field.

#include <cstdint>
#include <string>
#include <vector>

struct ChaosTraceRecord {
    ChaosTraceRecord(std::string tenantWorker, std::string tableName, std::vector<std::string> fields,
                     std::string originalValue, std::string valueUsed, int32_t nature);

    int32_t nature;
    std::string tenantWorker;
    std::string tableName;
    std::vector<std::string> fields;
    uint64_t fieldIndex = 0;
    std::string originalValue;
    std::string valueUsed;
    bool randomize = false;
    bool clear = false;
    bool drop = false;
};

// Compact JSON, members in ascending order of their names.
std::string chaosTraceJson(const ChaosTraceRecord& record);
