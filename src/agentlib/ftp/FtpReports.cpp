#include "agentlib/ftp/FtpReports.h"

std::shared_ptr<Message> makeFtpMessage(int32_t id, FtpMsg*& ftp) {
    auto message = newMessage(id);
    ftp = message->protocol.mutable_v1()->mutable_ftp();
    return message;
}

std::shared_ptr<Message> makeFtpLog(FtpLog::Code code, std::optional<std::string> cause,
                                    std::optional<std::string> username) {
    FtpMsg* ftp = nullptr;
    auto message = makeFtpMessage(kFtpEndpointId, ftp);
    FtpLog* entry = ftp->mutable_ftp_log();
    entry->set_code(code);
    if (cause) entry->set_cause(*cause);
    if (username) entry->set_username(*username);
    return message;
}

std::shared_ptr<Message> makeFtpUploadMessage(int32_t id, std::shared_ptr<FtpUploadBudget::Hold> hold, FtpMsg*& ftp) {
    auto message = std::make_shared<FtpUploadMessage>(id, std::move(hold));
    ftp = message->protocol.mutable_v1()->mutable_ftp();
    return message;
}
