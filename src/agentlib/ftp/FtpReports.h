#pragma once
// The messages of the FTP server core and actor: id -8 (the FTP service's
// endpoint), v1 `ftp`.

#include <memory>
#include <optional>
#include <string>

#include "agent/v1/ftp.pb.h"
#include "agentlib/actor/Message.h"
#include "agentlib/ftp/FtpUploadBudget.h"

constexpr int32_t kFtpEndpointId = -8;

// An `ftp_log` with `code`; `cause` and `username` only where given.
std::shared_ptr<Message> makeFtpLog(FtpLog::Code code, std::optional<std::string> cause,
                                    std::optional<std::string> username);
// An empty `ftp` case of id `id`, for the caller to fill.
std::shared_ptr<Message> makeFtpMessage(int32_t id, FtpMsg*& ftp);

// A report that carries an upload: it holds the upload's bytes of the budget
// for as long as anyone holds the report. A copy made to pass the file on
// shares the hold.
class FtpUploadMessage : public Message {
public:
    FtpUploadMessage(int32_t id, std::shared_ptr<FtpUploadBudget::Hold> hold)
        : Message(id), m_hold(std::move(hold)) {}

    const std::shared_ptr<FtpUploadBudget::Hold>& hold() const { return m_hold; }

private:
    std::shared_ptr<FtpUploadBudget::Hold> m_hold;
};

// An empty `ftp` case of id `id` that holds `hold`, for the caller to fill.
std::shared_ptr<Message> makeFtpUploadMessage(int32_t id, std::shared_ptr<FtpUploadBudget::Hold> hold, FtpMsg*& ftp);
