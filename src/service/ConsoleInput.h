#pragma once
// The installer's questions on the console. Nobody can answer when standard
// input is no terminal or -noprompt was given: questions with a default take
// it silently, required ones end the installation with a clear message.

#include <string>

// The process-wide -noprompt flag.
void setNoPrompt(bool noPrompt);
bool noPrompt();

// Prints "<prompt> " and reads one line from the terminal, echo off when
// masked (a line break is printed after it). Without anyone to answer: the
// default when allowed, else "Input is required but … The installation will
// not proceed." and exit 1. A failed read prints "Read console failed %d" and
// ends the process (1); the terminal is always restored first.
std::string readConsoleLine(const std::string& prompt, bool masked, const std::string& defaultAnswer,
                            bool defaultAllowed);

// A required answer.
std::string promptLine(const std::string& prompt, bool masked);

// An unmasked answer whose default is used when nobody can answer; the caller
// judges it with isYes.
std::string promptYesNo(const std::string& prompt, const std::string& defaultAnswer);

// True when the answer's first character is 'y' or 'Y'.
bool isYes(const std::string& answer);
