#pragma once
// The one rule for the diagnostic lines of the SSH service, its sessions and
// channels: level 6 while "SshService.global-debug" is non-zero, else 7 (read
// at each line); a session that the cloud asked to debug also sends each
// line to the cloud as a gate log message of level 7, through `via`.

#include <string>

#include "agentlib/actor/ActorRef.h"

// The local level of a diagnostic line now.
int sshDiagnosticLevel();

// Writes `text` to the local log at that level, and, when `toCloud`, tells
// the cloud's log message (made for the running actor) to `via`.
void sshDiagnostic(const std::string& text, bool toCloud, const ActorRef& via);

// A level-3 line (a refused host key): always to the local log, and always
// to the cloud as a gate log message of level 3, whatever the session's
// debug flag: the session's answer (not_supported) has no text to say why,
// and an operator must learn that a device's key changed.
void sshAlert(const std::string& text, const ActorRef& via);
