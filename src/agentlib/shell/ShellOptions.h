#pragma once
// The POSIX option reading that the capture and connection-list commands
// hand on to their programs, done in the shell itself: no process-wide
// parser state, no messages of its own.
//
// `letters` lists the option letters; a letter followed by ':' takes a value
// (the rest of its word, or the next word). A leading '+' stops the reading
// at the first word that is not an option; without it such words are set
// aside and the reading goes on. "--" ends the options; "-" alone is not an
// option.

#include <string>
#include <vector>

struct ShellOption {
    enum Kind { Ok, MissingValue, Unknown };
    Kind kind = Ok;
    char letter = 0;
    std::string value;
};

struct ShellOptionList {
    std::vector<ShellOption> options;  // in the order given
    std::vector<std::string> operands; // the words that are not options
};

// `words` are the arguments only (no program name).
ShellOptionList readShellOptions(const std::vector<std::string>& words, const std::string& letters);

// True when the text begins with a whole number in the 32-bit range
// (optional blanks and a sign, then decimal digits; anything may follow).
bool beginsWithInt32(const std::string& text);
