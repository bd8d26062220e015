#pragma once
// One Telnet debug connection: asks for the debug-shell password, then
// starts a diagnostic-shell process, turns what the client types into input
// lines for it (echoing them), and lets a PipeReader child copy the shell's
// output back. Either side's end ends both; the shell's process group is
// ended and reaped.

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/terminal/ShellProcess.h"
#include "agentlib/terminal/TelnetInput.h"

class TelnetWorker : public Actor {
public:
    using Actor::receive;

    static constexpr size_t kReadSize = 65536;
    static constexpr int kPasswordTries = 3;
    // "TelnetService.login-timeout" (ms): the whole password exchange must end
    // within it, or the connection is closed and its slot freed.
    static constexpr int kDefaultLoginTimeoutMs = 60000;

    static Props props(std::shared_ptr<Poco::Net::StreamSocket> socket);
    explicit TelnetWorker(std::shared_ptr<Poco::Net::StreamSocket> socket);

    void preStart() override;
    void postStop() override;
    void receive(const SelecterMessage& message) override;
    void terminated() override;
    ~TelnetWorker() override;

private:
    // false when the connection ended.
    bool handleLine(std::string line);
    bool sendText(const std::string& bytes);
    bool writeToShell(const std::string& line);
    void startShell();
    void endConnection();
    // Waits for the client's next bytes; before the login only until its deadline.
    void waitForInput();

    std::shared_ptr<Poco::Net::StreamSocket> m_socket;
    std::unique_ptr<ShellProcess> m_process;
    TelnetInput m_input;
    int m_triesLeft = kPasswordTries;
    bool m_loggedIn = false;
    std::chrono::steady_clock::time_point m_loginDeadline;
    bool m_ending = false;
};
