#pragma once
// Assigns the factory hooks of flow collection: the collector and the
// forwarders. Called once at start-up, before the actor system runs.

void registerFlowProps();
