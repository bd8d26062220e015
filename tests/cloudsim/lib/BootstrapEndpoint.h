#pragma once
// The tenant's bootstrap resource ("GET <base>/agents/bootstrap"): an
// installer trades the operator's login e-mail and API key (HTTP Basic) for
// the tenant secret. The test scripts answers and reads what was asked:
//
//   sim.bootstrap().setLogin("ops@example.com", "key-1", "the-secret");
//   sim.bootstrap().queueAnswer({303, sim.baseUrl() + "/elsewhere/agents/bootstrap"});
//   ... run the installer against sim.baseUrl() ...
//   EXPECT_EQ(sim.bootstrap().requests().size(), 2u);

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cloudsim {

struct BootstrapAnswer {
    int status = 200;
    std::string location; // the Location header, when not empty
    std::string body;     // sent as application/json
};

struct BootstrapRequest {
    std::string method;
    std::string target;        // as sent, query included
    std::string host;          // the Host header
    std::string authorization; // the Authorization header, "" when absent
    std::string proxyAuthorization;
    std::string userAgent;
    std::string accept;
    bool credentialsMatched = false;
};

class BootstrapEndpoint {
public:
    // The credentials the tenant accepts and the secret it hands out then
    // (a 200 with {"agent_secret": secret}); others get 401.
    void setLogin(const std::string& email, const std::string& apiKey, const std::string& secret);
    // The next requests are answered thus, one each, before the login check.
    void queueAnswer(const BootstrapAnswer& answer);
    std::vector<BootstrapRequest> requests() const;

    // Answers one request; the status sent, and in `note` what it meant.
    int serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, std::string& note);

private:
    mutable std::mutex m_mutex;
    std::string m_email;
    std::string m_apiKey;
    std::string m_secret;
    std::deque<BootstrapAnswer> m_queued;
    std::vector<BootstrapRequest> m_requests;
};

// True for any path that ends in "/agents/bootstrap".
bool isBootstrapPath(const std::string& path);

} // namespace cloudsim
