#pragma once
// Copies a Telnet debug connection's shell output to the client, LF turned
// into CR LF. It waits on the shell's output pipe inside a blocking section
// and on the connection through the select actor when the client does not
// take bytes fast enough; it stops when the shell's output ends.

#include <Poco/Net/StreamSocket.h>

#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/terminal/ShellProcess.h"

class PipeReader : public Actor {
public:
    using Actor::receive;

    static constexpr size_t kReadSize = 65536;

    static Props props(std::shared_ptr<OwnedFd> pipe, std::shared_ptr<Poco::Net::StreamSocket> socket);
    PipeReader(std::shared_ptr<OwnedFd> pipe, std::shared_ptr<Poco::Net::StreamSocket> socket);

    void preStart() override;
    void receive(const SelecterMessage& message) override;

private:
    void pump();
    void fail(const std::string& reason);

    std::shared_ptr<OwnedFd> m_pipe;
    std::shared_ptr<Poco::Net::StreamSocket> m_socket;
    std::string m_buffer;
    size_t m_sent = 0;
};
