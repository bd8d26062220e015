#pragma once
// Assigns the factory hooks of every subsystem the agent process runs: each
// subsystem's own registration, called once at start-up before the actor
// system starts. A subsystem that is not built yet keeps its placeholders,
// which only log what they receive.

void registerAllProps();
