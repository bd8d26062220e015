#pragma once
// What the calling thread's running actor is, as far as configuration and
// logging need to know. The actor runtime installs the hooks when it starts;
// before that, and on threads that run no actor, they answer "no actor".
// Keeping this a pair of hooks lets the core services stand (and be tested)
// without the runtime.

#include <string>

class Config;

using CurrentConfigHook = Config* (*)();
using CurrentNameHook = bool (*)(std::string& nameAndId);

void setCurrentActorHooks(CurrentConfigHook configHook, CurrentNameHook nameHook);

// The running actor's own Config, or nullptr outside actors.
Config* currentActorConfig();

// Writes the running actor's name followed by its cell id in parentheses
// ("Debug(3)") and returns true; returns false outside actors.
bool currentActorName(std::string& nameAndId);
