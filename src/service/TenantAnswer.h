#pragma once
// The tenant's first answer after an install: the agent service writes what
// the tenant answered each attempt to reach it into the main key
// ("link-answer": "<accepted|refused|failed|unreachable>: <text>"), and the
// installer, once it started the services, waits a bounded time for it, so a
// wrong secret or an unreachable tenant is said on the operator's console.

#include <chrono>
#include <string>

// In the agent service: every answer from now on goes to "link-answer"
// (written only when it changes).
void recordLinkAnswersInRegistry();

// Before the services start: an answer from an earlier run is no answer.
void forgetLinkAnswer();

// Waits up to `limit` for the first answer and prints one line on it.
// Returns 0 when the tenant accepted the collector, else 2 (the services stay
// installed and keep trying).
int awaitFirstTenantAnswer(std::chrono::milliseconds limit);

// The wait of an install: KESTO_INSTALL_ANSWER_WAIT (seconds) where set,
// else 60 s (longer than one connect time-out of the agent).
std::chrono::milliseconds tenantAnswerWait();
