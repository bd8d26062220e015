#include "service/TenantAnswer.h"

#include "agentlib/cloud/LinkAnswer.h"
#include "service/AgentRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kValueName = "link-answer";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string after(const std::string& text, const std::string& prefix) { return text.substr(prefix.size()); }

}  // namespace

void recordLinkAnswersInRegistry() {
    setLinkAnswerSink([last = std::string()](LinkAnswer answer, const std::string& text) mutable {
        const std::string value = std::string(linkAnswerName(answer)) + ": " + text;
        if (value == last) return;  // a retry that fails the same way is no news
        last = value;
        try {
            registryStore()->setValue(kAgentRegistryKey, RegistryValue::text(kValueName, value));
        } catch (...) {
            // The answer is a help for the installer; the link goes on without it.
        }
    });
}

void forgetLinkAnswer() {
    try {
        registryStore()->deleteValue(kAgentRegistryKey, kValueName);
    } catch (...) {
    }
}

std::chrono::milliseconds tenantAnswerWait() {
    const char* text = std::getenv("KESTO_INSTALL_ANSWER_WAIT");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

int awaitFirstTenantAnswer(std::chrono::milliseconds limit) {
    const std::string tenant = getRegistryString("tenant-url");
    std::printf("Waiting for the first answer of %s...\n", tenant.c_str());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    // The agent runs in another process; the registry is all both share.
    while ((answer = getRegistryString(kValueName)).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string stays = "the services stay installed and keep trying (KestoAgent.log in " +
                              getRegistryString("log-dir") + " says more).";
    if (startsWith(answer, "accepted: ")) {
        std::printf("The tenant %s accepted the collector (%s).\n", tenant.c_str(),
                    after(answer, "accepted: ").c_str());
        return 0;
    }
    if (startsWith(answer, "refused: ")) {
        std::printf(
            "The tenant %s refused the tenant secret (%s); the services stay installed: 'KestoService -stop', "
            "then 'KestoService -start -secret -' with the right one.\n",
            tenant.c_str(), after(answer, "refused: ").c_str());
    } else if (startsWith(answer, "failed: ")) {
        std::printf("The tenant %s answered with an error (%s); %s\n", tenant.c_str(),
                    after(answer, "failed: ").c_str(), stays.c_str());
    } else if (startsWith(answer, "unreachable: ")) {
        std::printf("The tenant %s cannot be reached (%s); %s\n", tenant.c_str(),
                    after(answer, "unreachable: ").c_str(), stays.c_str());
    } else {
        std::printf("The tenant %s did not answer within %lld s; %s\n", tenant.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                    stays.c_str());
    }
    return 2;
}
