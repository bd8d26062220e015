#include "agentlib/flow/FlowProps.h"

#include "agentlib/flow/FlowdexForwarder.h"
#include "agentlib/runtime_services/ActorProps.h"

void registerFlowProps() {
    ActorProps::flowdexForwarder = &FlowdexForwarder::props;
}
