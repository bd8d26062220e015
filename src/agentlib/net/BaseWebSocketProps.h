#pragma once
// Assigns the factory hook of the generic WebSocket actor. Called once at
// start-up, before the actor system runs.

void registerBaseWebSocketProps();
