#include "agentlib/net/BaseWebSocketProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/BaseWebSocket.h"
#include "agentlib/net/BaseWebSocketReceiver.h"
#include "agentlib/net/WebSocketNB.h"

void registerBaseWebSocketProps() {
    ActorProps::baseWebSocket =
        &BaseWebSocketActor<Poco::Net::WebSocketNB, BaseWebSocketReceiver<Poco::Net::WebSocketNB>>::props;
}
