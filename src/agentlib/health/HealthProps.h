#pragma once
// Assigns the health subsystem's hooks: the process-wide health reporter
// and the agents' performance counters. Called once at start-up, before the
// actor system runs.

void registerHealthProps();
