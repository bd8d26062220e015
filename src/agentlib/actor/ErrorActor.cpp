#include "agentlib/actor/ErrorActor.h"

#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

void ErrorActor::receive(std::shared_ptr<Message const> const& message) {
    if (logLevel() >= 3) log(3, "error actor received message " + debugString(message->protocol));
}

void PlaceholderActor::preStart() {
    if (logLevel() >= 3) log(3, "No actor registered for the factory hook " + m_hook + "; a placeholder stands in");
}

Props placeholderProps(const std::string& hook) {
    return Props([hook]() -> Actor* { return new PlaceholderActor(hook); });
}
