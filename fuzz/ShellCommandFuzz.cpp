// A diagnostic-shell command line as an operator or the cloud sends it: the
// words, the form that may be logged, option reading as the capture and
// connection-list commands do it, and whole numbers, each checked against
// a plain reading of the same text.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/shell/ShellOptions.h"
#include "agentlib/shell/ShellText.h"

namespace {

// std::stoi's reading: blanks, a sign, digits; false without digits or
// beyond int.
bool referenceWholeNumber(const std::string& text, int& out) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 1) return 0;
    static const char* const kLetters[] = {"i:w:s:c:nv", "+anlp:", "t:", ""};
    const std::string letters = kLetters[data[0] % 4];
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::vector<std::string> words = splitWords(trimAscii(line));
    size_t joined = 0;
    for (const std::string& word : words) {
        fuzzCheck(!word.empty() && word.find(' ') == std::string::npos);
        joined += word.size();
    }
    fuzzCheck(joined <= line.size());

    // The logged form never grows the secret words back, and it is stable.
    const std::string masked = maskedCommandLine(line);
    fuzzCheck(maskedCommandLine(masked) == masked);

    if (!words.empty()) {
        const std::vector<std::string> arguments(words.begin() + 1, words.end());
        const ShellOptionList options = readShellOptions(arguments, letters);
        // At most one option per letter, one operand per word.
        fuzzCheck(options.options.size() + options.operands.size() <= joined + arguments.size());
        for (const ShellOption& option : options.options) {
            const size_t at = letters.find(option.letter);
            if (option.kind == ShellOption::Unknown) continue;
            fuzzCheck(option.letter != ':' && option.letter != '+' && at != std::string::npos);
            const bool takesValue = at + 1 < letters.size() && letters[at + 1] == ':';
            if (option.kind == ShellOption::MissingValue) fuzzCheck(takesValue);
            if (!takesValue) fuzzCheck(option.value.empty());
        }
    }

    int number = 0;
    int reference = 0;
    const bool read = readWholeNumber(line, number);
    // strtol stops at a NUL that the shell's text may hold.
    if (line.find('\0') == std::string::npos) {
        fuzzCheck(read == referenceWholeNumber(line, reference));
        if (read) fuzzCheck(number == reference);
    }
    if (beginsWithInt32(line) && line.find('\0') == std::string::npos) fuzzCheck(referenceWholeNumber(line, reference));
    return 0;
}
