#include "cloudsim/lib/BootstrapEndpoint.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

namespace cloudsim {

namespace {

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

bool isBootstrapPath(const std::string& path) {
    static const std::string tail = "/agents/bootstrap";
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

void BootstrapEndpoint::setLogin(const std::string& email, const std::string& apiKey, const std::string& secret) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_email = email;
    m_apiKey = apiKey;
    m_secret = secret;
}

void BootstrapEndpoint::queueAnswer(const BootstrapAnswer& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued.push_back(answer);
}

std::vector<BootstrapRequest> BootstrapEndpoint::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int BootstrapEndpoint::serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                             std::string& note) {
    BootstrapRequest record;
    record.method = request.getMethod();
    record.target = request.getURI();
    record.host = request.get("Host", "");
    record.authorization = request.get("Authorization", "");
    record.proxyAuthorization = request.get("Proxy-Authorization", "");
    record.userAgent = request.get("User-Agent", "");
    record.accept = request.get("Accept", "");

    BootstrapAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (request.hasCredentials()) {
            try {
                Poco::Net::HTTPBasicCredentials credentials(request);
                record.credentialsMatched = !m_email.empty() && credentials.getUsername() == m_email &&
                                            credentials.getPassword() == m_apiKey;
            } catch (const std::exception&) {
                record.credentialsMatched = false;
            }
        }
        if (!m_queued.empty()) {
            answer = m_queued.front();
            m_queued.pop_front();
            note = "scripted answer";
        } else if (record.method != "GET") {
            answer.status = 405;
        } else if (record.credentialsMatched) {
            answer.body = "{\"agent_secret\": " + jsonString(m_secret) + "}";
            note = "tenant secret handed out";
        } else {
            answer.status = 401;
            note = request.hasCredentials() ? "login e-mail or API key refused" : "no login e-mail and API key";
        }
        m_requests.push_back(record);
    }

    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
    if (!answer.location.empty()) response.set("Location", answer.location);
    response.setKeepAlive(false);
    if (answer.body.empty()) {
        response.setContentLength(0);
        response.send().flush();
        return answer.status;
    }
    response.setContentType("application/json");
    response.setContentLength(static_cast<std::streamsize>(answer.body.size()));
    response.send() << answer.body << std::flush;
    return answer.status;
}

} // namespace cloudsim
