#pragma once
// Sets the process-wide factory hooks of the syslog actors. Called once at
// start-up, before the actor system starts.

void registerSyslogProps();
