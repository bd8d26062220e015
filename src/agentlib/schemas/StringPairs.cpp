#include "agentlib/schemas/StringPairs.h"

void addStringPair(google::protobuf::RepeatedPtrField<StringStringPair>* pairs, const std::string& key,
                   const std::string& value) {
    StringStringPair* pair = pairs->Add();
    pair->set_key(key);
    pair->set_value(value);
}
