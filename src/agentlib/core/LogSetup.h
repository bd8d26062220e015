#pragma once
// Building the loggers from the configuration.

#include <string>

// Main-log pattern; times in UTC unless `log-local-time` is non-zero.
extern const char* const kMainLogPattern;
extern const char* const kMainLogPatternLocalTime;
// Channel files: time and text only, always UTC.
extern const char* const kChannelLogPattern;

// Builds the main logger and the channel loggers. With `log-dir` set: the
// main log in the file named by "log-name.<name>", and each channel whose
// "log-name.<channel>" key names a file (other channels keep their logger).
// With `log-dir` empty: the console, channels untouched. A missing `log-dir`,
// `log-local-time` or main file key throws StorageException.
void initLogging(const std::string& name);

// The diagnostic shell's logger: the console, plus the file named by
// `log-name.shell` when withFile is set and `log-dir` is not empty.
void initShellLog(bool withFile);
