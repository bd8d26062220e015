#pragma once
// Assigns the factory hooks of the TCP session actors (connect sessions,
// bound sessions, accepted connections). Called once at start-up, before the
// actor system runs.

void registerTcpSessionProps();
