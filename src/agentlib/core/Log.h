#pragma once
// The process's one logging call and its process-wide state: the main
// logger, the log level and the log hook.
//
// Loggers are shared: a caller takes its own reference for the duration of
// one line, so a logger replaced while other threads log (the release
// manager re-initialises logging while the agent runs) is destroyed only
// when its last line is written.

#include <functional>
#include <memory>
#include <string>

class AbstractLogger;

// Receives what could not be logged: (reason, line), e.g. ("log uninitialized", text).
using LogHook = std::function<void(const std::string& first, const std::string& second)>;

// Writes a line (level 1 Fatal … 8 Trace) through the main logger; without
// one the hook receives "log uninitialized" and the text. Writes every line
// it gets: callers test logLevel() before they build debug or trace text.
void log(int level, const std::string& text);

// The levels files name most.
inline constexpr int kLogWarning = 4;
inline constexpr int kLogDebug = 7;
inline constexpr int kLogTrace = 8;

// A line at level 6 (information) when the level lets it through.
void logInformation(const std::string& text);

// The process-wide level; 6 at start.
int logLevel();
void setLogLevel(int level);

// Installs the hook, replacing (and destroying) the previous one.
void setLogHook(LogHook hook);
// Calls the installed hook. Without a hook, or when called again from inside
// the hook on the same thread, writes "first (second)" to standard error.
// An exception from the hook goes to standard error too, never to the caller.
void callLogHook(const std::string& first, const std::string& second);

// The bare text through the main logger, without the pattern.
void logPlain(const std::string& text);
// The diagnostic shell's record: a formatted level-6 line into the shell's
// log file only; nothing unless the main logger is a ShellLog.
void logShell(const std::string& text);

// The installed main logger (may be empty).
std::shared_ptr<AbstractLogger> mainLogger();
// Replaces the main logger; the old one is destroyed after its last user.
void setMainLogger(std::shared_ptr<AbstractLogger> logger);
