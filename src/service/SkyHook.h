#pragma once
// The recovery script of the watchdog process. Every poll interval it fetches
// "<sky-hook-prefix><agent version>" and, when that differs from the stored
// script, its detached signature ("….sig"); a script whose signature
// verifies is stored in the install folder and run once with /bin/sh. A 403
// or 404 removes the stored script, so the same script published again later
// runs again.
//
// Settings: "WindowsService.sky-hook-prefix", "WindowsService.sky-hook-script-file"
// (a plain file name), "WindowsService.sky-hook-poll-interval" (ms, read after
// every poll), "WindowsService.sky-hook-max-bytes" (largest script accepted),
// "WindowsService.sky-hook-run-timeout-ms" (then the script and everything it
// started are killed), "WindowsService.sky-hook-max-output" (bytes of output
// logged), "WindowsService.sky-hook-http-timeout-ms". The verifying key is the
// embedded "pubkey" unless the main registry key itself holds
// "WindowsService.sky-hook-pubkey" (a PEM): never taken from the remotely
// installed extra configuration.

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

#include <cstdint>
#include <string>

class SkyHook : public Actor {
public:
    static Props props(int32_t firstPollDelayMs);
    explicit SkyHook(int32_t firstPollDelayMs);

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;

    // One poll; throws what the HTTP client or the file system throws.
    void poll();
    // GET of url into body (a request of its own, under the sky-hook time
    // limit): true for a 2xx answer within the size limit.
    bool fetch(const std::string& url, std::string& body, std::size_t maxBytes);
    // The install folder joined with the script file name.
    static std::string scriptPath();

    // The named timer that triggers a poll ("PollSkyHook").
    static constinit inline const NamedTick pollSkyHook{"PollSkyHook"};

private:
    int32_t m_firstPollDelay;
};
