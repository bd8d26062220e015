#pragma once
// One Telnet debug connection: asks for the debug-shell password, then
// starts a diagnostic-shell process, turns what the client types into input
// lines for it (echoing them), and lets a PipeReader child copy the shell's
// output back. Either side's end ends both; the shell's process group is
// ended and reaped.
//
// Hostile or vanished clients: a wrong password counts against the client's
// address in the process's FailedLoginGuard (shared with the FTP server), and
// each password waits for its address's turn, reading nothing meanwhile.
// TCP keepalive notices a client whose host went away, and after the login a
// client silent for "TelnetService.idle-timeout" ms is closed; either way the
// shell's process group is ended.

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <deque>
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
    // "TelnetService.idle-timeout" (ms): after the login, a client that sends
    // nothing for this long is closed and its shell ended (0: no limit).
    static constexpr int kDefaultIdleTimeoutMs = 900000;
    // Keepalive probes: a client whose host or network went away is noticed
    // within about idle + interval * count seconds.
    static constexpr int kKeepAliveIdleS = 30;
    static constexpr int kKeepAliveIntervalS = 10;
    static constexpr int kKeepAliveCount = 3;

    static Props props(std::shared_ptr<Poco::Net::StreamSocket> socket);
    explicit TelnetWorker(std::shared_ptr<Poco::Net::StreamSocket> socket);

    void preStart() override;
    void postStop() override;
    void receive(const SelecterMessage& message) override;
    void terminated() override;
    void receiveSingleton(const MessagePtr& message) override;
    ~TelnetWorker() override;

private:
    // false when the connection ended.
    bool handleLine(std::string line);
    // Handles the queued input until it is used up, a password waits for
    // its source's turn, or the connection ends (false).
    bool handleQueued();
    // false when the connection ended.
    bool checkPassword(const std::string& typed);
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
    std::chrono::steady_clock::time_point m_idleDeadline;
    bool m_ending = false;
    // Input read but not handled yet, while a password waits for its turn.
    std::deque<TelnetInput::Action> m_queued;
    std::string m_waitingPassword;
    bool m_waitingTurn = false;
    std::string m_source;
};
