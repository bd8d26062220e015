#include "agentlib/cloud/CloudLinkProps.h"

#include "agentlib/cloud/Agent.h"
#include "agentlib/cloud/AgentController.h"
#include "agentlib/cloud/AgentIdActor.h"
#include "agentlib/cloud/WebSocketActor.h"
#include "agentlib/cloud/WebSocketReceiver.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/WebSocketNB.h"

void registerCloudLinkProps() {
    ActorProps::webSocket =
        &WebSocketActor<Poco::Net::WebSocketNB, WebSocketReceiver<Poco::Net::WebSocketNB>>::props;
    ActorProps::agentIdActor = &AgentIdActor::props;
    ActorProps::agent = &Agent::props;
    ActorProps::agentController = &AgentController::props;
}
