#pragma once
// Filling the repeated key-value fields of the v1 messages.

#include <google/protobuf/repeated_field.h>

#include <string>

#include "agent/v1/common.pb.h"

// Appends a StringStringPair with both fields set; the field owns it.
void addStringPair(google::protobuf::RepeatedPtrField<StringStringPair>* pairs, const std::string& key,
                   const std::string& value);
