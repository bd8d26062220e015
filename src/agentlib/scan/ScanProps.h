#pragma once
// Assigns the factory hooks of the scanning and ping services, their
// sessions and workers, the pacers and the subnet map.
// Called once at start-up, before the actor system runs.

void registerScanProps();
