#pragma once
// Sets the process-wide factory hooks of the SNMP actors. Called once at
// start-up, before the actor system starts.

void registerSnmpProps();
