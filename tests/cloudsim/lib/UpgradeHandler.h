#pragma once
// One HTTP request to the test cloud: record it, check the upgrade headers
// and the signed token, answer as scripted, and serve the WebSocket.

#include <memory>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

class UpgradeHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit UpgradeHandler(std::shared_ptr<CloudSimState> state);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // "POST <base>/agents": a new agent id, or the scripted answer.
    void serveAgentIdRequest(Poco::Net::HTTPServerResponse& response, std::size_t index,
                             const ConnectionRecord& record, const SimScript& script, const UpgradeFault& fault);

    std::shared_ptr<CloudSimState> m_state;
};

class UpgradeHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit UpgradeHandlerFactory(std::shared_ptr<CloudSimState> state) : m_state(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new UpgradeHandler(m_state);
    }

private:
    std::shared_ptr<CloudSimState> m_state;
};

} // namespace cloudsim
