#pragma once
// The service runs of the program: the agent or the watchdog service,
// chosen by the executable's file name. Returns the process's exit status:
// 0 after a clean stop; 1 when the run could not be made (not started by a
// service manager, the service already running, no configuration) or the
// service failed, after one line on the terminal and in the log saying why.

#include "service/ServiceDescriptor.h"

int runServiceProcess(ServiceRole role);
