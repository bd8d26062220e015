#pragma once
// Assigns the factory hooks of the UDP session actors, the UDP manager and
// the UDP port listener. Called once at start-up, before the actor system
// runs.

void registerUdpSessionProps();
