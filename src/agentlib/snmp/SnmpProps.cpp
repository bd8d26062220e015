#include "agentlib/snmp/SnmpProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/snmp/GlobalSnmpWorker.h"
#include "agentlib/snmp/SnmpRowWalker.h"
#include "agentlib/snmp/SnmpService.h"
#include "agentlib/snmp/SnmpSession.h"
#include "agentlib/snmp/SnmpV2Worker.h"
#include "agentlib/snmp/SnmpWalker.h"

void registerSnmpProps() {
    ActorProps::globalSnmpWorker = [] { return GlobalSnmpWorker::props(); };
    ActorProps::snmpService = &SnmpService::props;
    ActorProps::snmpSession = &SnmpSession::props;
    ActorProps::snmpWalker = &SnmpWalker::props;
    ActorProps::snmpRowWalker = &SnmpRowWalker::props;
    ActorProps::snmpV2Worker = &SnmpV2Worker::props;
}
