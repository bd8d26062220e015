#pragma once
// Assigns the factory hooks of every subsystem the agent's actor system runs
// (the agent service, -agent, -shell and -cmd): each subsystem's own
// registration, called once at start-up before the actor system starts.

void registerAllProps();
