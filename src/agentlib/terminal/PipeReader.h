#pragma once
// Copies a Telnet debug connection's shell output to the client, LF turned
// into CR LF. It never blocks: it waits through the select actor for the
// shell's output to be readable, or for the client to take more when the
// client is slower than the shell. It stops when the shell's output ends,
// or when the client takes none of the parked output for
// "TelnetService.send-timeout" ms (a client that stopped reading would
// otherwise hold the shell and the connection for ever).

#include <Poco/Net/StreamSocket.h>

#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"

class PipeReader : public Actor {
public:
    using Actor::receive;

    static constexpr size_t kReadSize = 65536;
    static constexpr int kDefaultSendTimeoutMs = 60000;

    static Props props(std::shared_ptr<Poco::Net::StreamSocket> output, std::shared_ptr<Poco::Net::StreamSocket> socket);
    PipeReader(std::shared_ptr<Poco::Net::StreamSocket> output, std::shared_ptr<Poco::Net::StreamSocket> socket);

    void preStart() override;
    void receive(const SelecterMessage& message) override;

private:
    void pump();
    void fail(const std::string& reason);
    int sendTimeoutMs() const;

    std::shared_ptr<Poco::Net::StreamSocket> m_pipe;
    std::shared_ptr<Poco::Net::StreamSocket> m_socket;
    std::string m_buffer;
    size_t m_sent = 0;
    // The pending readiness request waits for the client to take output.
    bool m_waitingToSend = false;
};
