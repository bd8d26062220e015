#pragma once
// Assigns the remote-terminal factory hooks: the SSH service and its
// sessions, and the process-wide Telnet debug-shell service.

void registerTerminalProps();
