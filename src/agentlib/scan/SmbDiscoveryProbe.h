#pragma once
// The SMB probe of one Windows host: over SMB1 on TCP port 445 it learns the
// host's operating system, domain and server name as an anonymous client
// sees them. It returns at once; every wait is a readiness request to the
// select actor, so no thread waits on the network.

#include <memory>

#include "agent/v1/common.pb.h"

class Future;

// Inside an actor's handler. The future never fails: it completes with a
// message of id `id` carrying `nmap.result` for `address`, with one
// SMB_OS_DISCOVERY script on success and no script on failure.
std::shared_ptr<Future> smbDiscovery(int id, InetAddr const& address);
