#include "agentlib/scan/ScanProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/scan/NmapMultiPingWorker.h"
#include "agentlib/scan/NmapPingWorker.h"
#include "agentlib/scan/NmapScanManager.h"
#include "agentlib/scan/NmapScanWorker.h"
#include "agentlib/scan/NmapService.h"
#include "agentlib/scan/NmapSession.h"
#include "agentlib/scan/PingService.h"
#include "agentlib/scan/PingWorker.h"
#include "agentlib/scan/SubnetMap.h"

void registerScanProps() {
    ActorProps::nmapPingWorker = [] { return NmapPingWorker::props(); };
    ActorProps::nmapScanManager = &NmapScanManager::props;
    ActorProps::nmapScanWorker = &NmapScanWorker::props;
    ActorProps::nmapMultiPingWorker = &NmapMultiPingWorker::props;
    ActorProps::subnetMap = &SubnetMap::props;
    ActorProps::nmapService = &NmapService::props;
    ActorProps::nmapSession = &NmapSession::props;
    ActorProps::pingService = &PingService::props;
    ActorProps::pingWorker = &PingWorker::props;
}
