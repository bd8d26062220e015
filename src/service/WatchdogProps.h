#pragma once
// Assigns the watchdog root's hooks: the recovery script ("SkyHook") and the
// machine diagnostics ("AgentMachinePing").

void registerWatchdogProps();
