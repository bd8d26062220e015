#include "agentlib/flow/FlowProps.h"

#include "agentlib/flow/FlowdexCollector.h"
#include "agentlib/flow/FlowdexForwarder.h"
#include "agentlib/runtime_services/ActorProps.h"

void registerFlowProps() {
    ActorProps::flowdexCollector = &FlowdexCollector::props;
    ActorProps::flowdexForwarder = &FlowdexForwarder::props;
}
