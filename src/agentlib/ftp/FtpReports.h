#pragma once
// The messages of the FTP server core and actor: id -8 (the FTP service's
// endpoint), v1 `ftp`.

#include <memory>
#include <optional>
#include <string>

#include "agent/v1/ftp.pb.h"
#include "agentlib/actor/Message.h"

constexpr int32_t kFtpEndpointId = -8;

// An `ftp_log` with `code`; `cause` and `username` only where given.
std::shared_ptr<Message> makeFtpLog(FtpLog::Code code, std::optional<std::string> cause,
                                    std::optional<std::string> username);
// An empty `ftp` case of id `id`, for the caller to fill.
std::shared_ptr<Message> makeFtpMessage(int32_t id, FtpMsg*& ftp);
