#pragma once
// The two assertions: one ends the process, one ends only the current actor.

// Logs "System Assertion [<expression>] failed at <file>:<line>" at level 3
// and aborts at once: nothing is unwound, no destructor or exit handler runs.
[[noreturn]] void systemAssert(const char* expression, const char* file, int line);

// Throws ActorAbortException "Actor Assertion [<expression>] failed at
// <file>:<line>"; nothing is logged here.
[[noreturn]] void actorAssert(const char* expression, const char* file, int line);

// The condition's source text, the file's base name and the line.
#define SYSTEM_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : systemAssert(#condition, __FILE_NAME__, __LINE__))
#define ACTOR_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : actorAssert(#condition, __FILE_NAME__, __LINE__))
