#pragma once
// One control connection of the FTP server core, served by a thread of its
// own: the greeting, the command lines, login, the fixed replies of the
// commands that need no data connection, the inactivity limits, the end.

#include <string>

#include "agentlib/ftp/FtpServerCore.h"

class FtpControlConnection {
public:
    using Client = FtpServerCore::Client;

    // The control thread's body.
    static void run(Client* client);

    static bool sendReply(Client* client, const std::string& text);
    // Callers hold the client lock: a PASV listener still waits for its
    // data connection.
    static bool passiveListenerWaiting(const Client* client);

private:
    // False when the connection is to end.
    static bool readCommandLine(Client* client, std::string& line);
    // False when the connection is to end.
    static bool dispatch(Client* client, const ParsedCommand& command);
    static void user(Client* client, const ParsedCommand& command);
    // False when the connection is to end.
    static bool pass(Client* client, const ParsedCommand& command);
    // The source's turn to have a password checked; false (after the reply)
    // when the connection is to end: locked out, past its limit, or shut down.
    static bool waitForPasswordCheck(Client* client);
    static void afterLogin(Client* client, const ParsedCommand& command);
    // Callers hold the users lock.
    static void login(Client* client);
    static void logout(Client* client);
    static void end(Client* client);
};
