#pragma once
// What the test cloud's request handlers share with the test: the script,
// the records and the live WebSockets, all under one mutex.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include "cloudsim/lib/BootstrapEndpoint.h"
#include "cloudsim/lib/AgentControlTypes.h"
#include "cloudsim/lib/CloudSimTypes.h"
#include "cloudsim/lib/GateScript.h"
#include "cloudsim/lib/HealthTypes.h"
#include "cloudsim/lib/WatchdogTypes.h"

namespace cloudsim {

struct SimScript {
    std::string secret;
    bool checkToken = true;
    bool requireIdentityHeaders = false;
    int64_t maxClockSkewMs = 300000;
    UpgradeFault fault;                          // every upgrade without a more specific fault
    std::map<std::string, UpgradeFault> pathFaults;
    std::deque<UpgradeFault> queuedFaults;       // the next upgrades, one each, first
    LoginScript login;
    // Agent-control paths only, in place of `login` when its framing is not
    // None: the cloud link and the control channel of one collector at once.
    LoginScript agentControlLogin;
    // The two health channels only, in place of `login` when its framing is
    // not None.
    LoginScript healthLogin;
    bool echo = true;
    bool recordFrames = true;
    // Write the 101 by hand, followed in the same write by these frames.
    bool rawUpgrade = false;
    std::vector<std::string> greeting;
    // Cloud link: answer each frame with a cloud_sequence confirmation.
    bool cloudAcks = true;
    // Every WebSocket: read nothing (the collector's writes fill the
    // connection); writes from the test still go out.
    bool readingPaused = false;
    // Every WebSocket: after each frame read, wait as long as reading its
    // bytes at this rate takes (0: read at once).
    int64_t readBytesPerSecond = 0;
    // Cloud link: after the 101 send associate{the header's id, the last
    // premise sequence the cloud confirmed}: frames received but never
    // confirmed count as lost and come again.
    bool associateOnConnect = false;
    // Agent-id request: the 200 body; empty: a new_agent_id for a fresh id.
    bool customAgentIdBody = false;
    std::string agentIdBody;
    GateScript gate;
};

// What the cloud side of the link accepted, across connections: frames in
// premise order, each once; re-sent copies of accepted frames are counted.
struct CloudLinkLedger {
    int64_t highestPremise = -1;
    int64_t cloudSequence = -1;
    int64_t lastConfirmed = -1; // the last `received` the cloud confirmed
    std::vector<CloudFrameRecord> accepted;
    std::size_t duplicates = 0;
    std::size_t gaps = 0;           // a frame that skipped a sequence number
    std::size_t changedReplays = 0; // a re-sent frame whose bytes differ
    std::size_t associationStart = 0; // the first accepted frame of the present association
    int associations = 0;             // new associations the gate started
};

// A WebSocket being served. Its session thread reads; a test writes through
// the same object, and the send mutex keeps one frame from cutting into another.
struct LiveConnection {
    LiveConnection(const Poco::Net::WebSocket& webSocket, const Poco::Net::StreamSocket& stream)
        : socket(webSocket), raw(stream) {}
    std::mutex sendMutex;
    Poco::Net::WebSocket socket;
    // The socket under the WebSocket when the 101 was written by hand (null
    // impl otherwise): raw writes put several frames into one TLS record.
    Poco::Net::StreamSocket raw;
};

class CloudSimState {
public:
    std::size_t addRecord(ConnectionRecord record);

    // Runs `change` on the record under the lock and wakes every waiter.
    template <typename Change>
    void update(std::size_t index, Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change(records[index]);
        }
        changed.notify_all();
    }

    // The fault for the next upgrade of `path`: a queued one, else the path's, else the default.
    UpgradeFault takeFault(const std::string& path);
    SimScript scriptCopy();
    // Tells the request observer, if any, about the record as it stands: once
    // per request, when its answer is decided (status 0: none is given).
    void announce(std::size_t index);
    // Tells the channel observer, if any; called without the lock held.
    void tell(const ChannelEvent& event);
    // False when the nonce was seen before (a replayed or badly random token).
    bool rememberNonce(const std::string& nonce);

    mutable std::mutex mutex;
    std::condition_variable changed;
    SimScript script;
    bool stopping = false;
    uint64_t releasedSilences = 0;
    int activeHandlers = 0;
    std::vector<ConnectionRecord> records;
    std::set<std::string> seenNonces;
    CloudLinkLedger ledger;
    std::map<std::size_t, std::shared_ptr<LiveConnection>> live;
    AgentControlLedger agentControl;
    HealthLedger health;
    WatchdogLedger watchdog;
    ObjectStore objectStore;
    std::function<void(const ConnectionRecord&)> requestObserver;
    std::function<void(const ChannelEvent&)> channelObserver;
    std::shared_ptr<BootstrapEndpoint> bootstrap = std::make_shared<BootstrapEndpoint>();
};

} // namespace cloudsim
