#pragma once
// What the tenant answered the collector's latest attempt to reach it (the
// agent-id request or the cloud link's upgrade). The installer runs in
// another process and waits for the first answer after it started the
// services, so that a refused secret or an unreachable tenant is said on the
// operator's console and not only in the agent's log. The service host hands
// over where the answer goes; without a sink the notes go nowhere.

#include <functional>
#include <string>

enum class LinkAnswer {
    Accepted,     // the tenant took the request (an agent id, a link upgraded)
    Refused,      // the tenant refused the secret (401 or 403)
    Failed,       // the tenant answered with another error
    Unreachable,  // no answer: no connection, no TLS, a time-out
};

using LinkAnswerSink = std::function<void(LinkAnswer answer, const std::string& text)>;

void setLinkAnswerSink(LinkAnswerSink sink);
void noteLinkAnswer(LinkAnswer answer, const std::string& text);
// The answer for an HTTP status the tenant gave (>= 300).
LinkAnswer linkAnswerForStatus(int status);
// "accepted", "refused", "failed", "unreachable".
const char* linkAnswerName(LinkAnswer answer);
