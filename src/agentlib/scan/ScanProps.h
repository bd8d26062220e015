#pragma once
// Assigns the factory hooks of the discovery workers, pacers and subnet map.
// Called once at start-up, before the actor system runs.

void registerScanProps();
