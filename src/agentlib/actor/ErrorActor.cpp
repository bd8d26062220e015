#include "agentlib/actor/ErrorActor.h"

#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

void ErrorActor::receive(std::shared_ptr<Message const> const& message) {
    if (logLevel() >= 3) log(3, "error actor received message " + debugString(message->protocol));
}
