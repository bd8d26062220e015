#pragma once
// Shared by the net-snmp backend's source files only. The project's headers
// come first: net-snmp's macros (SNMP_VERSION_1, READ, WRITE…) would break
// generated message headers included after them.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"
#include "agentlib/snmp/NetSnmpEngine.h"

// Readiness bits, named before net-snmp's READ and WRITE macros hide them.
inline constexpr int kReadable = SelecterMessage::READ;
inline constexpr int kCancelSelect = SelecterMessage::CANCEL;

// clang-format off
#include <net-snmp/net-snmp-config.h>
// The generated messages declare a namespace `syslog`; net-snmp's logging
// falls back to its own priority constants without <syslog.h>.
#undef HAVE_SYSLOG_H
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

// What the answer mapping needs to know of the request it answers.
struct AnswerShape {
    bool isSet = false;
    // Bindings a well-behaved device can send back at most.
    size_t maxBindings = 0;
};

// Turns an answer PDU (response, report or other) into the reply's snmp case.
// `peer` names the device in log lines.
void mapAnswerPdu(netsnmp_pdu* pdu, const AnswerShape& shape, const std::string& peer, SnmpMsg& reply);
// One binding's value; false (with a log line) when its syntax is not mapped.
bool mapVariable(const netsnmp_variable_list& variable, const std::string& peer, SnmpVarBind& out);

// The library's one-time set-up and its log sink.
void initNetSnmpLibrary();
// Set by the log sink when the library logged a critical error; the engine
// checks it after each library call and ends the worker.
bool takeCriticalLibraryError();
void throwOnCriticalLibraryError();

struct NetSnmpSession;

// A request in flight, waiting for its device's engine discovery, or sent.
struct OutstandingRequest {
    uint64_t id = 0;
    std::shared_ptr<Message> reply;
    ActorRef requester;
    bool cancelled = false;
    NetSnmpSession* session = nullptr;
    AnswerShape shape;
    // Kept while the request waits for its device's engine id.
    std::unique_ptr<SnmpRequest> waiting;
    std::string peer;
    // A v3 request, kept to be sent once more after its device's clock
    // went back (lenient time mode); `timeResent` once it was.
    std::unique_ptr<SnmpRequest> resendable;
    bool timeResent = false;
    // The session's datagrams read when the request was sent.
    uint64_t datagramsAtSend = 0;
};

struct HeldRequest {
    ActorRef requester;
    SnmpRequest request;
    std::shared_ptr<Message> reply;
};

struct NetSnmpSession {
    std::string key;
    void* handle = nullptr;
    int fd = -1;
    size_t outstanding = 0;
    bool armed = false;
    int64_t armedDeadlineUs = 0;
    std::string device;
    bool v3 = false;
    // A v3 session of a device whose engine was forgotten: used by nothing
    // new, closed when its last answer is in.
    bool retired = false;
    // A discovery session: its one request finds the device's engine id.
    bool probe = false;
    // Requests that go to the select actor at once after a brief wait missed.
    int briefWaitsSkipped = 0;
    // Datagrams read from its socket so far.
    uint64_t datagramsRead = 0;
    // When a request last used it: idle sessions are closed after a while.
    int64_t lastUsedUs = 0;
    // v3: the (engine id, user name) its keys are installed under in the
    // library's process-wide user table, and the credentials they come from.
    std::string engineId;
    std::string userName;
    std::string credentials;
};

struct NetSnmpEngine::Impl {
    std::map<uint64_t, OutstandingRequest> outstanding;
    std::deque<HeldRequest> queue;
    std::map<std::string, std::unique_ptr<NetSnmpSession>> sessions;
    std::map<int, NetSnmpSession*> sessionsByFd;
    // Device ("udp:a.b.c.d:port") -> engine id learned from it.
    std::map<std::string, std::string> engineIds;
    // Device -> the discovery under way and the requests that wait for it.
    std::map<std::string, uint64_t> discoveries;
    uint64_t nextId = 1;
    int64_t lastAsyncZeroUs = 0;
    int64_t lastQueueZeroUs = 0;
    uint64_t maxOutstanding = 0;
    uint64_t maxQueued = 0;
    // Set while a request is taken whose requester also asked last (a walk's
    // next step): its session may then wait briefly for the answer on its
    // own socket. The requester is compared by identity only.
    bool briefWaitAllowed = false;
    const void* lastRequester = nullptr;
    // The session whose readiness request was held back for that wait.
    NetSnmpSession* briefSession = nullptr;
    // The session of the last request sent, compared by identity only.
    const NetSnmpSession* lastSession = nullptr;
    // v3 requests held back while another target's keys for the same
    // (engine id, user name) serve requests still in flight.
    std::deque<std::pair<uint64_t, SnmpRequest>> keyWaiters;
    // SnmpService.lenient-time-mode as last read.
    bool lenientTime = true;

    void sendRequest(const ActorRef& requester, const SnmpRequest& request, std::shared_ptr<Message> reply);
    // Sends a recorded entry (at once, or after discovery); answers it on failure.
    void sendNow(uint64_t id, const SnmpRequest& request);
    void startDiscovery(const std::string& device, const SnmpRequest& request, uint64_t waiterId);
    void onDiscovered(uint64_t probeId, netsnmp_pdu* pdu, int op);
    int onLibraryEvent(int op, netsnmp_session* session, netsnmp_pdu* pdu, uint64_t id);
    // In lenient time mode, a v3 request that a device refused as outside
    // its time window is sent once more after the device's time is
    // forgotten; true when it was.
    bool resendAfterTimeWindow(uint64_t id, int op, netsnmp_pdu* pdu);
    void answer(uint64_t id);
    void answerFailure(uint64_t id, const std::string& text, int packets);
    void answerTimedOut(uint64_t id);
    void finish(uint64_t id);
    // Reads what the session's socket holds when `readable`; `polledReadable`
    // when this thread has just seen the socket readable.
    void serviceSession(NetSnmpSession& session, bool readable, bool polledReadable = false);
    void arm(NetSnmpSession& session);
    // arm(), or hold the readiness request back for awaitAnswerBriefly().
    void armOrHold(NetSnmpSession& session);
    // Waits on the held session's socket and reads the answer at once, or
    // hands the session to the select actor after all; true when answered.
    bool awaitAnswerBriefly();
    void drainQueue();
    void noteZeroTimes();
    void closeSession(NetSnmpSession& session);
    // Closes sessions with nothing in flight that were last used before
    // `idleSinceUs`; how many were closed.
    size_t closeIdleSince(int64_t idleSinceUs);
    // Makes room for one more session under the cap; false when every
    // session has requests in flight.
    bool roomForSession();
    // Installs the session's v3 keys in the library's user table unless they
    // are there; false while another target's keys for the same (engine id,
    // user name) still have requests in flight.
    bool installKeys(NetSnmpSession& session);
    // Sends what waits in keyWaiters whose keys can now be installed.
    void sendKeyWaiters();
    NetSnmpSession* openSession(const SnmpRequest& request, const std::string& device, const std::string& key,
                                const std::string& community, int retries, std::string& error);
};

int64_t steadyNowUs();
// SnmpService.request-debug, read at each use so that a change takes effect.
bool requestDebug();
// "udp:a.b.c.d:port" of the target's host; throws Poco's invalid-argument
// exception for an address that is neither 4 nor 16 bytes.
std::string deviceOf(const SnmpTarget& target);
