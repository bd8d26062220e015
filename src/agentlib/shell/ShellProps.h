#pragma once
// Assigns the factory hooks of the diagnostic shell's subsystem: the cloud
// command executor. The simulator's hooks (its SNMP worker, data managers
// and initializer) keep their placeholders: the simulator is not part of
// this system.

void registerShellProps();
