#pragma once
// The data side of a control connection: PORT and PASV prepare a data
// connection, REST and ABOR, the three upload commands, and the transfer
// thread that receives an upload into memory and reports it. An upload that
// would pass the byte budget ends with 452, one slower than its pace
// ("FtpService.max-upload-duration", "FtpService.min-upload-rate") with 426;
// neither is reported as a file.

#include <string>

#include "agentlib/ftp/FtpServerCore.h"

class FtpDataTransfer {
public:
    using Client = FtpServerCore::Client;

    static void port(Client* client, const ParsedCommand& command);
    static void pasv(Client* client);
    static void rest(Client* client, const ParsedCommand& command);
    static void abor(Client* client);
    // STOR, APPE and STOU.
    static void store(Client* client, const ParsedCommand& command);

private:
    static bool openDataConnection(Client* client, FtpCommand command);
    // Closes the data side; with `wait`, first ends a running upload and
    // waits for its thread.
    static void resetDataConnection(Client* client, bool wait);
    // Callers hold the client lock.
    static void clearDataSide(Client* client);
    static void storeThread(Client* client, std::string username, std::string path, int32_t reportId);
    static void dataConnectionFailed(Client* client, int error);
};
