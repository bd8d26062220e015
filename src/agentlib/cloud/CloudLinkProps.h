#pragma once
// Assigns the factory hooks of the cloud link's actors (the cloud WebSocket
// actor and the agent-id actor). Called once at start-up, before the actor
// system runs.

void registerCloudLinkProps();
