#include "agentlib/schemas/DebugString.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>

#include <memory>
#include <set>

#include "agent/protocol.pb.h"
#include "agentlib/schemas/Redaction.h"

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::TextFormat;

namespace {

// Prints a secret string or bytes field as "<redacted>".
class RedactedValuePrinter : public TextFormat::FastFieldValuePrinter {
public:
    void PrintString(const std::string&, TextFormat::BaseTextGenerator* generator) const override {
        printRedacted(generator);
    }
    void PrintBytes(const std::string&, TextFormat::BaseTextGenerator* generator) const override {
        printRedacted(generator);
    }

private:
    static void printRedacted(TextFormat::BaseTextGenerator* generator) {
        generator->PrintLiteral("\"");
        generator->Print(kRedactedText.data(), kRedactedText.size());
        generator->PrintLiteral("\"");
    }
};

// Prints a body's length in place of its bytes.
class LengthOnlyPrinter : public TextFormat::FastFieldValuePrinter {
public:
    void PrintBytes(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
        const std::string text = "\"<" + std::to_string(value.size()) + " bytes>\"";
        generator->Print(text.data(), text.size());
    }
    void PrintString(const std::string& value, TextFormat::BaseTextGenerator* generator) const override {
        PrintBytes(value, generator);
    }
};

// Prints a key/value pair message (StringStringPair, string map entries) with
// its value redacted when the key names a credential header.
class HeaderPairPrinter : public TextFormat::FastFieldValuePrinter {
public:
    bool PrintMessageContent(const google::protobuf::Message& pair, int, int, bool singleLineMode,
                             TextFormat::BaseTextGenerator* generator) const override {
        const Descriptor* descriptor = pair.GetDescriptor();
        const FieldDescriptor* keyField = descriptor->FindFieldByName("key");
        const auto* reflection = pair.GetReflection();
        std::string key = reflection->GetString(pair, keyField);
        if (!isRedactedHeaderName(key)) {
            return false;
        }
        const char* separator = singleLineMode ? " " : "\n";
        generator->PrintLiteral("key: \"");
        generator->PrintString(google::protobuf::CEscape(key));
        generator->PrintLiteral("\"");
        generator->Print(separator, 1);
        generator->PrintLiteral("value: \"");
        generator->Print(kRedactedText.data(), kRedactedText.size());
        generator->PrintLiteral("\"");
        generator->Print(separator, 1);
        return true;
    }
};

bool isStringLike(const FieldDescriptor* field) {
    return field != nullptr && field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated();
}

// A message with string fields "key" and "value": a header line or a map entry.
bool isKeyValuePair(const Descriptor* descriptor) {
    return isStringLike(descriptor->FindFieldByName("key")) && isStringLike(descriptor->FindFieldByName("value"));
}

void registerField(TextFormat::Printer& printer, const FieldDescriptor* field) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && isBodyField(field->full_name())) {
        printer.RegisterFieldValuePrinter(field, new LengthOnlyPrinter());
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && isRedactedFieldName(field->name())) {
        printer.RegisterFieldValuePrinter(field, new RedactedValuePrinter());
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && isKeyValuePair(field->message_type())) {
        printer.RegisterFieldValuePrinter(field, new HeaderPairPrinter());
    }
}

void registerMessage(TextFormat::Printer& printer, const Descriptor* descriptor) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
        registerField(printer, descriptor->field(i));
    }
    for (int i = 0; i < descriptor->nested_type_count(); ++i) {
        registerMessage(printer, descriptor->nested_type(i));
    }
}

// Every schema of the system is reachable from the Protocol envelope's file
// through its imports.
void registerFile(TextFormat::Printer& printer, const FileDescriptor* file, std::set<const FileDescriptor*>& seen) {
    if (!seen.insert(file).second) {
        return;
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
        registerMessage(printer, file->message_type(i));
    }
    for (int i = 0; i < file->dependency_count(); ++i) {
        registerFile(printer, file->dependency(i), seen);
    }
}

std::unique_ptr<TextFormat::Printer> makePrinter(bool singleLine) {
    auto printer = std::make_unique<TextFormat::Printer>();
    printer->SetSingleLineMode(singleLine);
    std::set<const FileDescriptor*> seen;
    registerFile(*printer, agent::Protocol::descriptor()->file(), seen);
    return printer;
}

const TextFormat::Printer& multiLinePrinter() {
    static const std::unique_ptr<TextFormat::Printer> printer = makePrinter(false);
    return *printer;
}

const TextFormat::Printer& singleLinePrinter() {
    static const std::unique_ptr<TextFormat::Printer> printer = makePrinter(true);
    return *printer;
}

} // namespace

std::string debugString(const google::protobuf::Message& message) {
    std::string text;
    multiLinePrinter().PrintToString(message, &text);
    return text;
}

std::string shortDebugString(const google::protobuf::Message& message, int32_t maxLen) {
    std::string text;
    singleLinePrinter().PrintToString(message, &text);
    if (maxLen > 0 && text.size() >= static_cast<size_t>(maxLen)) {
        if (maxLen < 4) {
            text.resize(static_cast<size_t>(maxLen));
        } else {
            text.resize(static_cast<size_t>(maxLen) - 3);
            text += "...";
        }
    }
    return text;
}
