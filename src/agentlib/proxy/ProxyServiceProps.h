#pragma once
// Assigns the factory hooks of the TCP and UDP proxy services. Called once
// at start-up, before the actor system runs.

void registerProxyServiceProps();
