#pragma once
// The test cloud: an HTTP server on 127.0.0.1 (plain or TLS, port chosen by
// the kernel) that accepts WebSocket upgrades the way the tenant's front end
// does, checks what the collector sends, and misbehaves on request. Tests
// start one in-process, script it per case and read what it recorded:
//
//   cloudsim::CloudSim sim({.tls = true});      // or CloudSim sim; for http
//   sim.setSecret("tenant-secret");
//   sim.queueFault(cloudsim::UpgradeFault::redirect(308, sim.baseUrl() + "/x"));
//   ... point the collector at sim.baseUrl() ...
//   sim.waitFor([](const auto& records) { return records.size() == 2 && records[1].upgraded; });
//   EXPECT_TRUE(sim.connection(1).tokenValid);
//
// TLS clients trust TestCertificates::shared()->caFile().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudsim/lib/BootstrapEndpoint.h"
#include "cloudsim/lib/AgentControlTypes.h"
#include "cloudsim/lib/CloudSimTypes.h"
#include "cloudsim/lib/GateScript.h"
#include "cloudsim/lib/HealthTypes.h"
#include "cloudsim/lib/TestCertificates.h"
#include "cloudsim/lib/WatchdogTypes.h"

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
class ServerSocket;
} // namespace Net
} // namespace Poco

namespace cloudsim {

class CloudSimState;
struct CloudLinkLedger;
struct LiveConnection;

struct CloudSimOptions {
    bool tls = false;
    ServerCertificate certificate; // for TLS; empty: the shared test certificate
    uint16_t port = 0;             // 0: any free port
    int maxConnections = 16;       // connections served at once
};

class CloudSim {
public:
    explicit CloudSim(CloudSimOptions options = {});
    ~CloudSim();
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    uint16_t port() const { return m_port; }
    bool tls() const { return m_options.tls; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string baseUrl() const;

    // Script. Changes apply to the requests that arrive afterwards.
    void setSecret(const std::string& secret);
    void setTokenCheck(bool check);          // default on: a bad or missing token gets 401
    // Default off: a cloud-link upgrade without good identity headers gets 400.
    void setRequireIdentityHeaders(bool require);
    void setMaxClockSkew(std::chrono::milliseconds skew);
    void setFault(const UpgradeFault& fault); // for every path
    void setPathFault(const std::string& path, const UpgradeFault& fault);
    void queueFault(const UpgradeFault& fault); // for the next upgrade only, before the others
    void setLogin(const LoginScript& login);
    void setAgentControlLogin(const LoginScript& login);
    void setEcho(bool echo);                     // default on
    void setRecordFrames(bool record);           // default on; control frames are always kept
    // Upgrades answered from now on get their 101 written by hand, followed
    // in the same write (one TLS record) by these binary frames; such
    // connections also take sendBurst.
    void setGreeting(const std::vector<std::string>& frames);
    // Called on the serving thread once per request, as its answer is
    // decided; set before clients connect.
    void setRequestObserver(std::function<void(const ConnectionRecord&)> observer);
    // Called on a session's thread for each login result and agent-control
    // ping; set before clients connect.
    void setChannelObserver(std::function<void(const ChannelEvent&)> observer);
    // Cloud link: confirm each frame with cloud_sequence (default on).
    void setCloudAcks(bool acks);
    // A cloud that stops reading what the collector sends (default off).
    void setReadingPaused(bool paused);
    // A cloud that reads slowly: about this many bytes a second (0: at once).
    void setReadRate(int64_t bytesPerSecond);
    // Cloud link: send associate{the header's id, the highest premise
    // sequence received} right after each 101 (default off).
    void setAssociateOnConnect(bool associate);
    // Cloud link: the scripted gate (openings, pongs, approval).
    void setGate(const GateScript& gate);
    // Agent-id request: answer 200 with these bytes instead of a fresh id.
    void setAgentIdBody(const std::string& body);
    // The tenant's bootstrap resource (the installer's provisioning).
    BootstrapEndpoint& bootstrap();
    // Ends every silent answer: the connections close without a word.
    void releaseSilences();

    // Closes the listener; the port stays reserved (bound, not listening), so
    // connections to it are refused until acceptConnections.
    void refuseConnections();
    // Closes the listener and listens on the port without ever accepting: the
    // kernel completes the TCP handshake, and nothing more is said (no TLS,
    // no HTTP) until acceptConnections.
    void silenceConnections();
    void acceptConnections();

    // Records.
    std::size_t connectionCount() const;
    ConnectionRecord connection(std::size_t index) const;
    std::vector<ConnectionRecord> connections() const;
    // Waits until `ready` holds for the records (called under the lock) or
    // the limit passes; returns whether it holds.
    bool waitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Writes one frame to a live connection; false when it is gone.
    bool sendFrame(std::size_t index, const std::string& payload, int flags = 0x82);
    // Writes binary frames in one write (one TLS record) to a connection
    // upgraded under setGreeting; false when it is gone or not such a one.
    bool sendBurst(std::size_t index, const std::vector<std::string>& payloads);
    // One binary frame holding one v1 block per entry, back to back.
    bool sendBlocks(std::size_t index, const std::vector<std::string>& blocks);
    // Raw bytes on a connection upgraded under setGreeting (below the
    // WebSocket framing, e.g. the first half of a frame).
    bool sendRaw(std::size_t index, const std::string& bytes);
    // One binary frame of one v1 block holding the records.
    bool sendRecords(std::size_t index, const std::vector<MessagePtr>& records);
    // The gate's opening now, as if the connection had just been upgraded
    // (for a connection whose scripted opening was None).
    bool sendOpening(std::size_t index, GateOpening opening);
    // The newest upgraded cloud-link connection still open, whose
    // Kesto-Agent-Shared-Parent-Domain is `parentDomain` ("" for a main
    // agent); -1 when there is none.
    long liveCloudLink(const std::string& parentDomain = "") const;
    // The same, waited for; -1 when none came within the limit.
    long waitForLiveCloudLink(const std::string& parentDomain = "",
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Sends a close frame; the connection ends when the client answers or goes.
    bool closeConnection(std::size_t index, uint16_t status = 1000);
    // Ends the TCP connection at once: no close frame, and over TLS no
    // close_notify either.
    bool dropConnection(std::size_t index);

    // What the cloud link accepted across connections.
    CloudLinkLedger ledger() const;
    bool waitForLedger(const std::function<bool(const CloudLinkLedger&)>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Frees the decoded records a long run has read: those of the accepted
    // frames before `frame`, and the first `record` ones of `frame` (left as
    // null, so indices stay). Bytes and sequence numbers are kept for the
    // replay checks.
    void releaseAcceptedRecords(std::size_t frame, std::size_t record);

    // Agent-control endpoint (log in with setLogin RoutedV2) and object store.
    void setAnswerPings(bool answer);    // default on
    void setRecordRouted(bool record);   // default on
    AgentControlLedger agentControl() const;
    bool waitForAgentControl(const std::function<bool(const AgentControlLedger&)>& ready,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Starts the echo service's load on a logged-in connection.
    bool startEchoLoad(std::size_t index, std::size_t total, std::size_t inFlight, std::size_t perFrame = 100);
    void setObjectStoreCredential(const std::string& accessKeyId, const std::string& secretAccessKey);
    void setObjectStoreStatus(int status); // 0: 200 or 403 by the signature
    std::vector<StoredObject> storedObjects() const;

    // Health endpoints (the health channel and the connection test): their
    // login (framing Health), their pongs, and the reports received.
    void setHealthLogin(const LoginScript& login);
    void setHealthPongs(PongPolicy policy);
    HealthLedger health() const;
    bool waitForHealth(const std::function<bool(const HealthLedger&)>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The watchdog's endpoints: the recovery script published for download
    // (none until set: 404), and the settings that answer each machine
    // diagnostics upload (default none: an empty 200).
    void setRecoveryScript(const std::string& script, const std::string& signature);
    void setMachinePingAnswer(const std::string& settings);
    WatchdogLedger watchdog() const;
    bool waitForWatchdog(const std::function<bool(const WatchdogLedger&)>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Closes every WebSocket with 1000 and stops listening; the destructor calls it.
    void stop();

private:
    void listen();
    void stopListening();
    std::shared_ptr<LiveConnection> liveConnection(std::size_t index) const;

    CloudSimOptions m_options;
    std::shared_ptr<CloudSimState> m_state;
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::ServerSocket> m_socket;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    std::shared_ptr<TestCertificates> m_certificates;
    uint16_t m_port = 0;
    int m_reservedFd = -1;
    bool m_stopped = false;
};

} // namespace cloudsim
