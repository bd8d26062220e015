#pragma once
// Serves one upgraded WebSocket until either side closes or the test cloud
// stops: records every frame, answers pings with pongs, runs the scripted
// challenge/response login and echoes data frames.

#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Net/WebSocket.h>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

class WebSocketSession {
public:
    // `raw`: the socket under the WebSocket when the 101 was written by hand.
    WebSocketSession(std::shared_ptr<CloudSimState> state, std::size_t index, const Poco::Net::WebSocket& socket,
                     SimScript script, const Poco::Net::StreamSocket& raw = Poco::Net::StreamSocket());
    void run();

private:
    void startLogin();
    // True when the frame was the login response (it is then not echoed).
    bool takeLoginResponse(const std::string& payload);
    void send(const std::string& payload, int flags);
    bool stopping();
    bool readable(Poco::Net::WebSocket& socket);
    // The cloud link's side of a binary frame: record, ledger, confirmation;
    // false when the frame is no numbered v1 block.
    bool takeCloudFrame(const std::string& payload);
    void sendResult(int status);

    std::shared_ptr<CloudSimState> m_state;
    std::size_t m_index;
    std::shared_ptr<LiveConnection> m_live;
    SimScript m_script;
    std::string m_challenge;
    bool m_awaitingResponse = false;
    bool m_cloudLink = false;
    bool m_agentControl = false;
    bool m_healthChannel = false;
    bool m_loggedIn = false;    // the result SUCCESS was sent
    int m_pendingResult = -1;   // a result held for the next ping
};

} // namespace cloudsim
